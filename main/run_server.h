#pragma once

#include <string>

#include "common/utils/xml_parser/xml_parser.h"

// Assembles the device registry, the monitors and the eight services from the
// root configuration node and serves until SIGINT or SIGTERM, then ends the
// calls, stops every device and returns 0. Configuration errors are reported
// in one line before any device is created, and return 1. `config_path` is
// the configuration file; files it names resolve against its folder.
int runServer(const XmlNode& cfg, const std::string& config_path);

// As above, with files resolving against the working directory.
int runServer(const XmlNode& cfg);
// The same, with the path of the configuration file: the TLS and token files
// of gRPCServer are found relative to its folder.
int runServer(const XmlNode& cfg, const std::string& config_path);
