/*
 * Builds and holds the process-wide device registry, and runs start, stop, parameter and listing
 * requests across it. The XML constructor fills in system information, then init_devices_ checks
 * the configuration's groups, installs the simulated world, and registers devices kind by kind
 * through DeviceFactory. Each device is initialised as soon as it is stored. start visits devices
 * in map order and halts at the first failure, while stop-all uses a fixed rank order and collects
 * every failure. Lookups and lists read devices_ directly and rely on it having been filled before
 * any request arrives.
 */
#include "device_manager/include/device_manager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <iostream>

#include "common/utils/config_helper/include/config_helper.h"
#include "device_manager/include/device_factory.h"
#include "drivers/common/include/sim_world.h"
#include "tovak/config/camera_config/camera_config.pb.h"
#include "tovak/config/dexhand_config/dexhand_config.pb.h"

namespace tovak::device {

std::shared_ptr<DeviceManager> DeviceManager::instance_;
std::once_flag DeviceManager::init_flag_;

std::shared_ptr<AbstractDevice> getDeviceBasePtr(DeviceVariant& variant) {
  // Every alternative is a shared_ptr to a type derived from AbstractDevice, so the generic lambda
  // converts whichever one is held; an empty pointer in the variant yields an empty base pointer.
  return std::visit([](auto& device) -> std::shared_ptr<AbstractDevice> { return device; }, variant);
}

namespace {

using DeviceMap = std::unordered_map<std::string, DeviceVariant>;

// The groups under Devices, in the order their kinds are created.
constexpr std::array<const char*, 6> kXmlGroups = {"Battery", "AGV", "Robot", "Microphone", "Speaker", "BioHead"};

// Kind names by DeviceVariant alternative.
constexpr std::array<const char*, std::variant_size_v<DeviceVariant>> kKindNames = {
    "AGV", "Battery", "Camera", "DexHand", "Gripper", "Microphone", "Robot", "Speaker", "BioHead"};

void refuseDuplicate(const DeviceMap& devices, const std::string& id, const std::string& duplicate_msg) {
  // One map holds every kind, so an id already used by a camera also refuses a robot with that id.
  // The message is the given prefix followed directly by the id.
  if (devices.count(id) == 0) return;
  const std::string msg = duplicate_msg + id;
  LOG(ERROR) << msg;
  throw std::runtime_error(msg);
}

template <class T>
void registerDevice(DeviceMap& devices, const std::string& id, std::shared_ptr<T> device) {
  if (!device) throw std::runtime_error("[DeviceManager]: Factory returned nullptr for device ID: " + id);
  // The device is stored before init() runs, so a device whose init throws stays in the map while
  // the exception ends start-up.
  devices[id] = device;
  device->init();
}

// An empty id would be a device every request without a header reaches.
void refuseEmptyId(const std::string& id, const std::string& element) {
  if (id.empty()) throw std::runtime_error("[DeviceManager]: " + element + " has no id");
}

template <class T>
void addXmlGroup(DeviceMap& devices, DeviceFactory& factory, const XmlNode& devices_cfg, const char* group,
                 const std::string& duplicate_msg, const std::string& init_msg) {
  // Children are taken in document order; inside the kind that the group names, each element's own
  // name picks its driver.
  for (const XmlNode& child : devices_cfg.getChild(group).getChildren()) {
    const std::string id = child.getAttrString("id");
    refuseEmptyId(id, std::string("device element <") + child.getNodeName() + "> in Devices/" + group);
    refuseDuplicate(devices, id, duplicate_msg);
    // Any failure here throws and init_devices_ rethrows it, so one bad element stops the whole
    // registry from being built.
    registerDevice(devices, id, factory.create<T>(child));
    LOG(INFO) << init_msg << id << " Success";
  }
}

template <class T, class Entries>
void addRecords(DeviceMap& devices, DeviceFactory& factory, const Entries& entries, const char* field,
                const char* label, const std::string& duplicate_msg) {
  // Protobuf repeated fields report their size as int, hence the int index. Example: a second
  // uvc_cameras record with an empty id is refused as "[DeviceManager]: record uvc_cameras[1] has
  // no id".
  for (int i = 0; i < entries.size(); ++i) {
    const auto& entry = entries.Get(i);
    const std::string id = entry.id();
    refuseEmptyId(id, std::string("record ") + field + "[" + std::to_string(i) + "]");
    refuseDuplicate(devices, id, duplicate_msg);
    // Progress goes to standard output, not to the log.
    std::cout << label << "[" << i << "]: " << id << std::endl;
    registerDevice(devices, id, factory.createFromConfig<T>(entry));
  }
}

}  // namespace

DeviceManager& DeviceManager::getInstance(const XmlNode& cfg) {
  // Only the first call builds; later calls, whatever cfg they pass, return the same registry.
  // After destroyInstance the flag is already spent, so this call no longer builds and
  // getInstance() throws.
  std::call_once(init_flag_, [&cfg] { instance_.reset(new DeviceManager(cfg)); });
  return getInstance();
}

DeviceManager& DeviceManager::getInstance() {
  if (!instance_) {
    throw std::runtime_error(
        "[DeviceManager] (getInstance): DeviceManager not initialized. Call getInstance(const XmlNode&) first.");
  }
  return *instance_;
}

// Destroys the registry, so any reference returned earlier by getInstance must no longer be used.
void DeviceManager::destroyInstance() { instance_.reset(); }

DeviceManager& DeviceManager::createForTesting(std::unordered_map<std::string, DeviceVariant> devices,
                                               SystemInfo info) {
  // Later getInstance(cfg) calls must find this registry, not build another.
  std::call_once(init_flag_, [] {});
  // Replaces any registry already installed.
  instance_.reset(new DeviceManager(std::move(devices), std::move(info)));
  return *instance_;
}

DeviceManager::DeviceManager(const XmlNode& cfg) : cfg_(cfg) {
  try {
    info_.version = cfg_.getAttrDefault("ver", "1.0");
    info_.name = cfg_.getAttrDefault("name", "tovak_es");
    info_.description = cfg_.getAttrDefault("description", "empty");
    get_os_info_();
    dev_factory_ = std::make_unique<DeviceFactory>();
    sys_monitor_ = std::make_unique<SystemMonitor>();
    init_devices_();
  } catch (const std::exception& e) {
    // LOG(FATAL) ends the process, so a configuration error never leaves a half-built registry in
    // use.
    LOG(FATAL) << "[DeviceManager] (DeviceManager): Device manager initialization failed: " << e.what();
  }
}

// No configuration is read and no device's init() is called; the devices are used exactly as
// given.
DeviceManager::DeviceManager(std::unordered_map<std::string, DeviceVariant> devices, SystemInfo info)
    : info_(std::move(info)),
      devices_(std::move(devices)),
      dev_factory_(std::make_unique<DeviceFactory>()),
      sys_monitor_(std::make_unique<SystemMonitor>()) {}

DeviceManager::~DeviceManager() = default;

void DeviceManager::init_devices_() {
  try {
    // A missing element would come back as a node that refers to nothing and
    // silently yield no devices; a robot without its groups is misconfigured.
    if (!cfg_.hasChild("Devices")) throw std::runtime_error("[DeviceManager]: missing element Devices");
    const XmlNode devices_cfg = cfg_.getChild("Devices");
    for (const char* group : kXmlGroups) {
      if (!devices_cfg.hasChild(group)) {
        throw std::runtime_error(std::string("[DeviceManager]: missing element Devices/") + group);
      }
    }
    // The simulated world comes first: the simulated drivers built below
    // find it (cameras mounted on the body, hands that hold its objects).
    tovak::sim::World::install(nullptr);
    if (cfg_.hasChild("World")) {
      tovak::sim::World::install(
          std::make_shared<tovak::sim::World>(tovak::sim::World::parse(cfg_.getChild("World")), nullptr));
    }

    // Devices are created in this order: batteries, AGVs, cameras, hands, robots, microphones,
    // speakers, heads. Each kind is registered only once the kinds before it have all succeeded.
    addXmlGroup<AbstractBattery>(devices_, *dev_factory_, devices_cfg, "Battery",
                                 "[DeviceManager]: Duplicate Battery Device ID ", "[DeviceManager]: Init Battery ");
    addXmlGroup<AbstractAGV>(devices_, *dev_factory_, devices_cfg, "AGV", "[DeviceManager]: Duplicate AGV Device ID",
                             "[DeviceManager]: Init AGV ");

    // A file that failed to read or parse registers nothing; start-up goes on
    // without its devices, the reader having logged why.
    tovak::config::CameraConfig cameras;
    // Clear() discards whatever a failed read left in the message, so no record from that read is
    // registered.
    if (!ConfigHelper::getCamerasConfig(cameras)) cameras.Clear();
    addRecords<AbstractCamera>(devices_, *dev_factory_, cameras.uvc_cameras(), "uvc_cameras", "UVCCamera",
                               "[DeviceManager]: Duplicate Camera Device ID");
    addRecords<AbstractCamera>(devices_, *dev_factory_, cameras.realsense_cameras(), "realsense_cameras",
                               "RealsenseCamera", "[DeviceManager]: Duplicate Camera Device ID");

    tovak::config::DexHandConfig hands;
    if (!ConfigHelper::getDexHandsConfig(hands)) hands.Clear();
    addRecords<AbstractDexHand>(devices_, *dev_factory_, hands.rh56dftp_dexhands(), "rh56dftp_dexhands", "DexHand",
                                "[DeviceManager]: Duplicate DexHand Device ID");

    addXmlGroup<AbstractRobot>(devices_, *dev_factory_, devices_cfg, "Robot",
                               "[DeviceManager]: Duplicate robot Device ID", "[DeviceManager]: Init Robot ");
    addXmlGroup<AbstractMicrophone>(devices_, *dev_factory_, devices_cfg, "Microphone",
                                    "[DeviceManager]: Duplicate Microphone Device ID",
                                    "[DeviceManager]: Init Microphone ");
    addXmlGroup<AbstractSpeaker>(devices_, *dev_factory_, devices_cfg, "Speaker",
                                 "[DeviceManager]: Duplicate AbstractSpeaker Device ID",
                                 "[DeviceManager]: Init Speaker ");
    addXmlGroup<AbstractBiohead>(devices_, *dev_factory_, devices_cfg, "BioHead",
                                 "[DeviceManager]: Duplicate AbstractBiohead Device ID", "[BioHead]: Init biohead ");
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    // The text is kept, but the exception's type becomes std::runtime_error.
    throw std::runtime_error(e.what());
  }
}

void DeviceManager::get_os_info_() {
  // If uname fails, kernel_version and architecture stay empty.
  struct utsname uts {};
  if (uname(&uts) == 0) {
    info_.kernel_version = uts.release;
    info_.architecture = uts.machine;
  }
  std::ifstream os_release("/etc/os-release");
  // A missing file, or one with no PRETTY_NAME line, leaves info_.os empty.
  if (os_release) readPrettyName(os_release, info_.os);
}

namespace {
// Start-all: stops at the first device that fails.
template <class Map, class Op>
void forEachDevice(Map& devices, const char* verb, const char* method, Op op) {
  // Iteration follows unordered_map order, which is unspecified, so which device fails first, and
  // which were already started by then, is not fixed.
  for (auto& [id, variant] : devices) {
    const std::shared_ptr<AbstractDevice> device = getDeviceBasePtr(variant);
    if (!device) {
      LOG(WARNING) << "[DeviceManager]: Null pointer for device " << id;
      continue;
    }
    try {
      op(*device);
      LOG(INFO) << "[DeviceManager]: " << verb << " device " << id << " Success";
    } catch (const std::exception& e) {
      LOG(ERROR) << "[DeviceManager]: " << e.what();
      // Example: a device throwing "busy" during start gives "[DeviceManager] (start): Device
      // manager start failed: busy", and devices started before it stay started.
      throw std::runtime_error(std::string("[DeviceManager] (") + method + "): Device manager " + method +
                               " failed: " + e.what());
    }
  }
}

// Things that move come first in a stop-all: a stuck speaker must not keep
// an arm in motion for longer than it takes to reach it.
int stopRank(const DeviceVariant& variant) {
  // Ranks are: robots and AGVs 0; hands, heads and grippers 1; every other kind 2.
  if (std::holds_alternative<std::shared_ptr<AbstractRobot>>(variant) ||
      std::holds_alternative<std::shared_ptr<AbstractAGV>>(variant)) {
    return 0;
  }
  if (std::holds_alternative<std::shared_ptr<AbstractDexHand>>(variant) ||
      std::holds_alternative<std::shared_ptr<AbstractBiohead>>(variant) ||
      std::holds_alternative<std::shared_ptr<AbstractGripper>>(variant)) {
    return 1;
  }
  return 2;
}
}  // namespace

void DeviceManager::start() {
  forEachDevice(devices_, "Start", "start", [](AbstractDevice& d) { d.start(); });
}

std::vector<std::string> DeviceManager::stopAllDevices() {
  std::vector<std::pair<int, std::string>> order;
  order.reserve(devices_.size());
  for (const auto& [id, variant] : devices_) order.emplace_back(stopRank(variant), id);
  // Pairs sort by rank, then by id. Robot "r2" (rank 0), hand "h1" (rank 1) and speaker "a" (rank
  // 2) stop in that order, and robots "r1" and "r2" stop as r1 then r2.
  std::sort(order.begin(), order.end());

  std::vector<std::string> failures;
  for (const auto& [rank, id] : order) {
    // at() cannot miss, because every id in order was read from devices_ just above.
    const std::shared_ptr<AbstractDevice> device = getDeviceBasePtr(devices_.at(id));
    if (!device) {
      LOG(WARNING) << "[DeviceManager]: Null pointer for device " << id;
      continue;
    }
    try {
      device->stop();
      LOG(INFO) << "[DeviceManager]: Stop device " << id << " Success";
    } catch (const std::exception& e) {
      LOG(ERROR) << "[DeviceManager]: " << e.what();
      failures.push_back(id + ": " + e.what());
    } catch (...) {
      LOG(ERROR) << "[DeviceManager]: unknown error";
      failures.push_back(id + ": unknown error");
    }
  }
  return failures;
}

void DeviceManager::stop() {
  const std::vector<std::string> failures = stopAllDevices();
  if (failures.empty()) return;
  std::string text = "[DeviceManager] (stop): Device manager stop failed: ";
  // Example: failures "arm: stuck" and "cam: busy" give "... stop failed: arm: stuck; cam: busy".
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
  throw tovak::DeviceFault("", text);
}

void DeviceManager::restart() {
  try {
    stop();
    // start() runs only if stop() returned without throwing; either error reaches the caller as
    // std::runtime_error with the same text.
    start();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void DeviceManager::refuseLookup_(const std::string& device_id, const char* reason) {
  // The id comes from the client: shown cut and quoted when it is long or odd.
  const std::string msg = "[DeviceManager]: Device ID " + tovak::clientValue(device_id) + reason;
  LOG(WARNING) << msg;
  throw tovak::NotFound(device_id, msg);
}

void DeviceManager::updateParam(const std::string& id, const std::pair<std::string, std::string>& param) {
  auto it = devices_.find(id);
  if (it == devices_.end()) refuseLookup_(id, " not found.");
  const std::shared_ptr<AbstractDevice> device = getDeviceBasePtr(it->second);
  // This is reached when the map holds the id with an empty pointer, which createForTesting can
  // install.
  if (!device) throw tovak::NotFound(id, "[DeviceManager]: Null pointer for device " + id);
  device->updateParams(param);
}

void DeviceManager::getDeviceList(std::list<std::pair<std::string, std::string>>& device_list) {
  try {
    device_list.clear();
    // variant.index() picks the kind name, and kKindNames lists names in the variant's alternative
    // order, so the two must change together.
    for (const auto& [id, variant] : devices_) device_list.emplace_back(id, kKindNames.at(variant.index()));
    LOG(INFO) << "[DeviceManager] (getDeviceList): get device list success";
  } catch (const std::exception& e) {
    LOG(INFO) << "[DeviceManager] (getDeviceList): get device list failed: " << e.what();
    throw std::runtime_error(e.what());
  }
}

void DeviceManager::getSystemInfo(SystemInfo& info) const { info = info_; }

void DeviceManager::getSystemStatus(SystemStatus& status) const {
  try {
    // The monitor takes its own process-wide lock, so concurrent status requests are serialised
    // there.
    sys_monitor_->getStatus(status);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace tovak::device
