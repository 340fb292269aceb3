#pragma once

#include <string>

#include <google/protobuf/message.h>

// Reads protobuf messages from files.
class ProtoMessageIo {
 public:
  // Reads the text-format file `fileName` into `message`, all or nothing:
  // `message` is replaced by the file's content only when the whole file
  // parsed, and left untouched otherwise. Returns false when `message` is
  // null, the file cannot be opened or its text does not fit the message's
  // schema; the parse failure's log line names the file and the first
  // fault's line, column (from 1) and the parser's text ("Failed to parse
  // ASCII proto file: cams.pb.txt at line 3, column 5: Expected ...").
  // An empty file gives an empty message and true. `isOptional` only changes how a failure is logged: INFO instead of
  // ERROR, since a missing optional file is not a fault.
  static bool getProtoFromAsciiFile(const std::string& fileName, google::protobuf::Message* message, bool isOptional);
};
