/*
 * Base device behaviour: the id is read from the config's "id" attribute, and parameter updates
 * and custom commands are refused by default with errors carrying that id.
 */
#include "devices/abstract_device.h"

#include <stdexcept>

#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

AbstractDevice::AbstractDevice(const XmlNode& cfg) : cfg_(cfg), id_(cfg.getAttrString("id")) {}

void AbstractDevice::updateParams(const std::pair<std::string, std::string>& param) {
  throw tovak::NotFound(id_, "device " + id_ + " has no parameter " + tovak::clientValue(param.first));
}

void AbstractDevice::customCommand(const Json::Value&, Json::Value&) {
  throw tovak::Unsupported(id_, "device " + id_ + " accepts no custom command");
}

}  // namespace tovak::device
