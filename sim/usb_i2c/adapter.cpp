#include "adapter.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "sim/protocol.h"


namespace usb_i2c {

namespace {

// Settings that a device behind the adapter cannot honour: the guest's bus path is not known
// here, and a signal fault would stop the adapter, not the program under test.
std::string Unsupported(const sim::Device& device) {
  if (!device.config().device_path.empty()) {
    return "FUSEKIT_SIM_BUS: the adapter's device answers on whichever bus the guest names it";
  }
  if (!device.faults().signals.empty()) {
    return "signal faults: the program under test runs in the guest, out of the adapter's reach";
  }
  return "";
}

}  // namespace

bool ReadSettings(const std::string& path, std::vector<std::string>* settings,
                  std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read scenario file " + path;
    return false;
  }
  settings->clear();
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.find('=') == std::string::npos) {
      *error = path + ": not NAME=VALUE: " + line;
      return false;
    }
    settings->push_back(line);
  }
  return true;
}

Adapter::Adapter(const char* const* environment, std::vector<std::string> scenario_files,
                 int control_address)
    : scenario_files_(std::move(scenario_files)), control_address_(control_address) {
  std::vector<std::string> settings;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    settings.emplace_back(*entry);
  }
  Start(settings);
}

void Adapter::Start(const std::vector<std::string>& settings) {
  std::vector<const char*> entries;
  for (const std::string& setting : settings) entries.push_back(setting.c_str());
  entries.push_back(nullptr);
  session_.reset();  // the previous scenario's files first, and its state file released
  session_ = std::make_unique<sim::Session>(entries.data());
  const std::string unsupported = Unsupported(session_->device());
  if (!unsupported.empty()) session_->Refuse(unsupported);
  status_ = 0;
  pending_ = false;
}

void Adapter::Finish() { session_->Finish(); }

bool Adapter::Answers(uint8_t address) const {
  const int slave = session_->device().config().slave_address;
  return slave < 0 || slave == address;
}

Reply Adapter::Handle(uint8_t request, uint16_t value, uint16_t index, bool in,
                      const uint8_t* data, int length) {
  Reply reply;
  if (request >= kIo && request <= (kIo | kIoBegin | kIoEnd)) {
    const bool read = (value & kMessageRead) != 0;
    if (read != in || index > 0x7F) {
      reply.stall = true;
      return reply;
    }
    return Message((request & kIoBegin) != 0, (request & kIoEnd) != 0, read,
                   static_cast<uint8_t>(index), data, length);
  }
  switch (request) {
    case kEcho:
      if (!in) break;
      reply.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
      return reply;
    case kGetFunctionality:
      if (!in) break;
      for (int shift = 0; shift < 32; shift += 8) {
        reply.data.push_back(static_cast<uint8_t>(kFunctionality >> shift));
      }
      return reply;
    case kSetDelay:
      if (in) break;
      return reply;
    case kGetStatus:
      if (!in) break;
      reply.data = {status_};
      return reply;
    default:
      break;
  }
  reply.stall = true;
  return reply;
}

Reply Adapter::Message(bool begin, bool end, bool read, uint8_t address, const uint8_t* data,
                       int length) {
  if (control_address_ >= 0 && address == control_address_) {
    return Control(begin, end, read, data, length);
  }
  sim::Device& device = session_->device();
  std::vector<uint8_t> answer(read ? static_cast<size_t>(length) : 0u);
  if (begin) pending_ = false;

  if (!read && begin && end) {
    const int result = device.Write(nullptr, address, data, length);
    session_->After(data, length, result);
    return Conclude(result, {}, 0);
  }
  if (!read && begin && !end) {
    pending_data_.assign(data, data + length);
    pending_address_ = address;
    if (Answers(address)) {
      // Acknowledged; the device acts when the read after the repeated start arrives.
      pending_ = true;
      status_ = kStatusAck;
      return Reply();
    }
    // Nobody acknowledges the address: the transaction ends here, and the device counts it.
    const int result = device.WriteRead(nullptr, address, pending_data_.data(), nullptr,
                                        length, 0);
    return Conclude(result, {}, 0);
  }
  if (read && begin && end) {
    const int result = device.Read(nullptr, address, answer.data(), length);
    session_->After(nullptr, 0, result);
    return Conclude(result, std::move(answer), length);
  }
  if (read && !begin && end && pending_ && pending_address_ == address) {
    pending_ = false;
    const int result = device.WriteRead(nullptr, address, pending_data_.data(), answer.data(),
                                        static_cast<int>(pending_data_.size()), length);
    session_->After(pending_data_.data(), static_cast<int>(pending_data_.size()), result);
    return Conclude(result, std::move(answer), length);
  }
  // Transactions of other shapes (three messages, a read before a write, a message without a
  // start that follows nothing) are never made by the platform library: refused.
  pending_ = false;
  std::fprintf(stderr, "fusekit-usb-i2c: refused a %s message (%s%s) to 0x%02X\n",
               read ? "read" : "write", begin ? "start" : "no start", end ? ", stop" : "",
               address);
  Reply reply;
  reply.stall = true;
  return reply;
}

Reply Adapter::Conclude(int result, std::vector<uint8_t> answer, int read_length) {
  Reply reply;
  if (result == sim::kNoDeviceCode) {
    // The address is not acknowledged: the request itself completes (the driver checks its
    // length first), and the status that follows says NAK.
    status_ = kStatusNak;
    reply.data.assign(static_cast<size_t>(read_length), 0xFF);
    return reply;
  }
  if (result < 0) {
    // A byte that is not acknowledged, or a failure injected with any other code: the adapter
    // can only fail the request.
    reply.stall = true;
    return reply;
  }
  status_ = kStatusAck;
  reply.data = std::move(answer);
  return reply;
}

Reply Adapter::Control(bool begin, bool end, bool read, const uint8_t* data, int length) {
  Reply reply;
  const int scenario = (!read && begin && end && length == 1) ? data[0] : -1;
  std::vector<std::string> settings;
  std::string error;
  if (scenario < 1 || scenario > static_cast<int>(scenario_files_.size()) ||
      !ReadSettings(scenario_files_[static_cast<size_t>(scenario - 1)], &settings, &error)) {
    if (!error.empty()) std::fprintf(stderr, "fusekit-usb-i2c: %s\n", error.c_str());
    status_ = kStatusNak;
    reply.data.assign(read ? static_cast<size_t>(length) : 0u, 0xFF);
    return reply;
  }
  Start(settings);
  scenario_ = scenario;
  status_ = kStatusAck;
  return reply;
}

}  // namespace usb_i2c
