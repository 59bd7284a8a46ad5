// The USB-to-I2C adapter's requests as the kernel's i2c-tiny-usb driver sends them: each I2C
// message, then a status read, reach the simulated device as the platform calls would.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "output_capture.h"
#include "sim/usb_i2c/adapter.h"
#include "temp_dir.h"

namespace {

using usb_i2c::Adapter;
using usb_i2c::Reply;

constexpr uint8_t kAddress = 0x40;
constexpr int kControl = 0x7E;

class UsbI2cAdapterTest : public testing::Test {
 protected:
  // The adapter, its device configured by settings_ (and a transcript file) as scenario 0.
  void Start(std::vector<std::string> scenario_files = {}) {
    settings_.push_back("FUSEKIT_SIM_TRANSCRIPT=" + dir_.File("transcript"));
    std::vector<const char*> environment;
    for (const std::string& setting : settings_) environment.push_back(setting.c_str());
    environment.push_back(nullptr);
    adapter_ = std::make_unique<Adapter>(environment.data(), std::move(scenario_files), kControl);
  }

  // One message as the driver sends it: the I/O request, then the status read. Returns the I/O
  // request's reply; the status in `status`.
  Reply Send(bool begin, bool end, bool read, uint8_t address, std::vector<uint8_t> data,
             int read_length, uint8_t* status) {
    const uint8_t request = usb_i2c::kIo | (begin ? usb_i2c::kIoBegin : 0) |
                            (end ? usb_i2c::kIoEnd : 0);
    Reply reply = adapter_->Handle(request, read ? usb_i2c::kMessageRead : 0, address, read,
                                   read ? nullptr : data.data(),
                                   read ? read_length : static_cast<int>(data.size()));
    if (!reply.stall) {
      const Reply status_reply = adapter_->Handle(usb_i2c::kGetStatus, 0, 0, true, nullptr, 1);
      EXPECT_EQ(status_reply.data.size(), 1u);
      *status = status_reply.data.empty() ? 0 : status_reply.data[0];
    }
    return reply;
  }

  std::string LastTranscriptLine() {
    adapter_->Finish();
    std::ifstream file(dir_.File("transcript"));
    std::string line, last;
    while (std::getline(file, line)) last = line;
    // Without the time: "#N kind bytes -> bytes = result".
    const size_t time = last.find(" t=");
    if (time != std::string::npos) last.erase(time, last.find(' ', time + 1) - time);
    return last;
  }

  TempDir dir_;
  std::vector<std::string> settings_;
  std::unique_ptr<Adapter> adapter_;
};

TEST_F(UsbI2cAdapterTest, RepeatedStartIsOneWriteReadOfTheDevice) {
  Start();
  uint8_t status = 0;
  Reply write = Send(true, false, false, kAddress, {0xE0, 0, 0, 0}, 0, &status);
  EXPECT_FALSE(write.stall);
  EXPECT_EQ(status, usb_i2c::kStatusAck);
  Reply read = Send(false, true, true, kAddress, {}, 4, &status);
  ASSERT_FALSE(read.stall);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{0x01, 0x2B, 0xB0, 0x43}));
  EXPECT_EQ(status, usb_i2c::kStatusAck);
  EXPECT_EQ(adapter_->session().device().counters().transfers, 1u);
  EXPECT_EQ(LastTranscriptLine(), "#1 writeread E0 00 00 00 -> 01 2B B0 43 = 8");
}

TEST_F(UsbI2cAdapterTest, AWriteWithStartAndStopIsOneWrite) {
  Start();
  uint8_t status = 0;
  EXPECT_FALSE(Send(true, true, false, kAddress, {0x74, 0x08, 0x00}, 0, &status).stall);
  EXPECT_EQ(status, usb_i2c::kStatusAck);
  EXPECT_EQ(LastTranscriptLine(), "#1 write 74 08 00 = 3");
}

// The device's results as the driver sees them: -ENXIO is the address NAK (the request itself
// completes, whole, so that the driver reads the status); any other failure fails the request.
TEST_F(UsbI2cAdapterTest, DeviceResultsBecomeNakOrAFailedRequest) {
  settings_ = {"FUSEKIT_SIM_FAULTS=fail-transfer=3:-6,fail-transfer=4:-121"};
  Start();
  struct Case {
    const char* what;
    bool begin, end, read;
    uint8_t address;
    std::vector<uint8_t> data;
    bool stall;
    uint8_t status;
    size_t reply_length;
  };
  const Case cases[] = {
      {"write to another address", true, true, false, 0x41, {0x74, 0x08, 0x00}, false,
       usb_i2c::kStatusNak, 0},
      {"write half of a write-read to another address", true, false, false, 0x41,
       {0xE0, 0, 0, 0}, false, usb_i2c::kStatusNak, 0},
      {"write failed with -ENXIO by the device", true, true, false, kAddress, {0x74, 0x08, 0x00},
       false, usb_i2c::kStatusNak, 0},
      {"write failed with -EREMOTEIO", true, true, false, kAddress, {0x74, 0x08, 0x00}, true, 0,
       0},
      {"a plain read, which the device refuses", true, true, true, kAddress, {}, true, 0, 0},
      {"a plain read from another address", true, true, true, 0x41, {}, false,
       usb_i2c::kStatusNak, 4},
  };
  uint64_t transfers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t status = 0;
    const Reply reply = Send(c.begin, c.end, c.read, c.address, c.data, 4, &status);
    EXPECT_EQ(reply.stall, c.stall);
    if (!c.stall) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(reply.data.size(), c.reply_length);
    // Every one reached the device and is counted, as its platform call would be.
    EXPECT_EQ(adapter_->session().device().counters().transfers, ++transfers);
  }
}

TEST_F(UsbI2cAdapterTest, AdapterRequestsAndShapesTheDeviceCannotTake) {
  Start();
  EXPECT_EQ(adapter_->Handle(usb_i2c::kGetFunctionality, 0, 0, true, nullptr, 4).data,
            (std::vector<uint8_t>{0x09, 0x00, 0xFF, 0x0E}));
  EXPECT_EQ(adapter_->Handle(usb_i2c::kEcho, 0x1234, 0, true, nullptr, 2).data,
            (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_FALSE(adapter_->Handle(usb_i2c::kSetDelay, 10, 0, false, nullptr, 0).stall);
  EXPECT_TRUE(adapter_->Handle(9, 0, 0, true, nullptr, 1).stall);
  uint8_t status = 0;
  // A read after a repeated start with no write before it; a read flag on an OUT request.
  EXPECT_TRUE(Send(false, true, true, kAddress, {}, 4, &status).stall);
  EXPECT_TRUE(adapter_->Handle(usb_i2c::kIo | usb_i2c::kIoBegin | usb_i2c::kIoEnd,
                               usb_i2c::kMessageRead, kAddress, false, nullptr, 0).stall);
  EXPECT_EQ(adapter_->session().device().counters().transfers, 0u);
}

TEST_F(UsbI2cAdapterTest, TheControlAddressSwitchesScenariosAndWritesTheirFiles) {
  const std::string moved = dir_.File("moved");
  const std::string refused = dir_.File("refused");
  {
    std::ofstream(moved) << "# the device at another address\nFUSEKIT_SIM_ADDRESS=0x41\n"
                         << "FUSEKIT_SIM_REPORT=" << dir_.File("moved.report") << "\n";
    std::ofstream(refused) << "FUSEKIT_SIM_FAULTS=signal=0x70:1:TERM\n";
  }
  Start({moved, refused});
  uint8_t status = 0;
  ASSERT_FALSE(Send(true, true, false, kAddress, {0x74, 0x08, 0x00}, 0, &status).stall);
  EXPECT_EQ(status, usb_i2c::kStatusAck);

  ASSERT_FALSE(Send(true, true, false, kControl, {1}, 0, &status).stall);
  EXPECT_EQ(status, usb_i2c::kStatusAck);
  EXPECT_EQ(adapter_->scenario(), 1);
  // Scenario 0 ended: its transcript is written.
  EXPECT_NE(FileText(dir_.File("transcript")).find("write 74 08 00 = 3"), std::string::npos);
  Send(true, true, false, kAddress, {0x74, 0x08, 0x00}, 0, &status);
  EXPECT_EQ(status, usb_i2c::kStatusNak);
  Send(true, true, false, 0x41, {0x74, 0x08, 0x00}, 0, &status);
  EXPECT_EQ(status, usb_i2c::kStatusAck);

  // No scenario 3: refused, and scenario 1 goes on.
  Send(true, true, false, kControl, {3}, 0, &status);
  EXPECT_EQ(status, usb_i2c::kStatusNak);
  EXPECT_EQ(adapter_->scenario(), 1);

  // A signal fault would stop the adapter itself: the scenario's device is out of order.
  output_capture::StartStderr();
  Send(true, true, false, kControl, {2}, 0, &status);
  EXPECT_NE(FileText(dir_.File("moved.report")).find("2 transfers"), std::string::npos);
  EXPECT_TRUE(Send(true, true, false, kAddress, {0x74, 0x08, 0x00}, 0, &status).stall);
  EXPECT_NE(output_capture::TakeStderr().find("signal faults"), std::string::npos);
}

}  // namespace
