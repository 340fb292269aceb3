#include "main/run_server.h"

#include <libgen.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>

#include "device_manager/include/device_manager.h"
#include "main/server_runner.h"
#include "main/server_security.h"
#include "main/server_settings.h"
#include "monitor_manager/include/monitor_manager.h"
#include "service/grpc/include/grpc_camera_service.h"
#include "service/grpc/include/grpc_dexhand_service.h"
#include "service/grpc/include/grpc_head_service.h"
#include "service/grpc/include/grpc_hlc_service.h"
#include "service/grpc/include/grpc_humanoid_robot_service.h"
#include "service/grpc/include/grpc_microphone_service.h"
#include "service/grpc/include/grpc_speaker_service.h"
#include "service/grpc/include/grpc_system_service.h"

namespace {

std::string folderOf(const std::string& path) {
  if (path.empty()) return ".";
  std::string copy = path;
  return dirname(copy.data());
}

// Every device stopped (recordings finalised, motion and playback ended),
// then the monitors and the registry released while the rest of the process
// is still intact.
void stopEverything() {
  try {
    tovak::device::DeviceManager::getInstance().stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "[runServer] (shutdown): " << e.what();
  }
  tovak::monitor::MonitorManager::destroyInstance();
  tovak::device::DeviceManager::destroyInstance();
}

}  // namespace

int runServer(const XmlNode& cfg) { return runServer(cfg, ""); }

int runServer(const XmlNode& cfg, const std::string& config_path) {
  // First of all: every thread started later (gRPC's own start with its
  // first credentials object, devices start theirs) inherits the blocked mask.
  ShutdownSignals signals;
  if (!cfg.hasChild("DeviceManager")) {
    LOG(ERROR) << "Device Manager node not found";
    return 1;
  }
  // Checked before anything is created: a missing element must not be read
  // as a node that refers to nothing, and a typo must not reach the hardware.
  for (const char* required : {"MonitorManager", "gRPCServer"}) {
    if (!cfg.hasChild(required)) {
      LOG(ERROR) << "Configuration has no " << required << " element";
      return 1;
    }
  }
  ServerSettings settings;
  try {
    settings = ServerSettings::fromXml(cfg.getChild("gRPCServer"));
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    return 1;
  }
  // Certificates and tokens are checked before any device moves: a wrong
  // file ends start-up with one line naming it.
  std::shared_ptr<ServerSecurity> server_security;
  try {
    server_security = ServerSecurity::load(cfg.getChild("gRPCServer"), folderOf(config_path));
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    return 1;
  }
  // SIGHUP from now on: the tokens file (and the TLS files) are read again.
  signals.onReload([server_security] { server_security->reload(); });
  // The one place the port's security comes from, for the first build and
  // every rebuild alike.
  ListenSecurity security{[server_security] { return server_security->credentials(); },
                          [server_security](grpc::ServerBuilder& builder) { server_security->configure(builder); }};
  if (const std::string error = probeBind(settings); !error.empty()) {
    LOG(ERROR) << "Failed to listen on " << settings.listenAddress() << ": " << error;
    return 1;
  }

  raiseOpenFileLimit();
  GrpcLogBridge grpc_log;
  int status = 0;
  bool started = false;
  try {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();

    tovak::device::DeviceManager::getInstance(cfg.getChild("DeviceManager"));
    started = true;
    tovak::monitor::MonitorManager::getInstance(cfg.getChild("MonitorManager"));

    tovak::service::gRPCCameraServiceImpl camera_service;
    tovak::service::gRPCSystemServiceImpl system_service;
    tovak::service::gRPCSpeakerServiceImpl speaker_service;
    tovak::service::gRPCMicroPhoneServiceImpl microphone_service;
    tovak::service::gRPCDexHandServiceImpl dexhand_service;
    tovak::service::gRPCMBioHeadServiceImpl head_service;
    tovak::service::gRPCHumanoidRobotServiceImpl robot_service;
    tovak::service::gRPCHlcServiceImpl hlc_service;

    ServerRunner runner(settings,
                        {&camera_service, &system_service, &speaker_service, &microphone_service, &dexhand_service,
                         &head_service, &robot_service, &hlc_service},
                        security);
    if (signals.requested()) {
      // Asked to stop while the devices were coming up: never start serving.
    } else if (!runner.start()) {
      LOG(ERROR) << "Failed to listen on " << settings.listenAddress() << " (port in use or not bindable)";
      status = 1;
    } else {
      std::cout << "Server listening on " << settings.listenAddress() << std::endl;
      signals.wait();
      runner.shutdown();
    }
  } catch (const std::exception& e) {
    LOG(FATAL) << e.what();
  }
  if (started) stopEverything();
  LOG(INFO) << "[runServer]: stopped";
  google::FlushLogFiles(google::GLOG_INFO);
  return status;
}
