#pragma once

#include <string>

#include "common/utils/xml_parser/xml_parser.h"

// Assembles the device registry, the monitors and the eight services from the
// root configuration node and serves until the process is terminated.
// Returns only when start-up cannot go on: the process exit status (1).
int runServer(const XmlNode& cfg);
// The same, with the path of the configuration file: the TLS and token files
// of gRPCServer are found relative to its folder.
int runServer(const XmlNode& cfg, const std::string& config_path);
