#include "common/utils/io/proto_message_utils.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

#include <glog/logging.h>

#include "utils/base/include/client_text.h"
#include "utils/base/include/file_kind.h"

namespace {

// Most bytes of the parser's own text in a log line: it may quote a token of
// the file, and a broken file can hold a token of any length.
constexpr std::size_t kParserTextMaxBytes = 512;

// Keeps the parser's first error; later ones mostly follow from it.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (!text_.empty()) return;
    // The parser counts from 0; people count lines and columns from 1.
    text_ = " at line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": " +
            tovak::capText(message, kParserTextMaxBytes);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool ProtoMessageIo::getProtoFromAsciiFile(const std::string& fileName, google::protobuf::Message* message,
                                           bool isOptional) {
  if (message == nullptr) {
    LOG(ERROR) << "Null message pointer when reading ASCII proto file: " << fileName;
    return false;
  }
  // Refused before opening: a FIFO would block the open until a writer comes,
  // a device or a socket never ends.
  if (const std::string why = tovak::notRegularFile(fileName); !why.empty()) {
    LOG(ERROR) << "Failed to open ASCII proto file: " << fileName << ": it " << why;
    return false;
  }
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (isOptional) {
      PLOG(INFO) << "Optional ASCII proto file not found/openable: " << fileName;
    } else {
      PLOG(ERROR) << "Failed to open ASCII proto file: " << fileName;
    }
    return false;
  }
  google::protobuf::io::FileInputStream input(fd);
  input.SetCloseOnDelete(true);

  // Parsed into a scratch message and handed over only when the whole file
  // parsed: a file broken halfway must not yield the records before the break,
  // or a record cut in the middle.
  std::unique_ptr<google::protobuf::Message> parsed(message->New());
  FirstError error;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&error);
  if (!parser.Parse(&input, parsed.get())) {
    std::string why = error.text();
    if (why.empty() && input.GetErrno() != 0) why = std::string(": ") + std::strerror(input.GetErrno());
    if (isOptional) {
      LOG(INFO) << "Failed to parse optional ASCII proto file: " << fileName << why;
    } else {
      LOG(ERROR) << "Failed to parse ASCII proto file: " << fileName << why;
    }
    return false;
  }
  message->GetReflection()->Swap(message, parsed.get());
  return true;
}
