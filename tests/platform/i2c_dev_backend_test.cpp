// The i2c-dev backend against a fake kernel: what it opens, the messages it hands to I2C_RDWR,
// and how it answers each way a transfer can fail. No test reaches a device of the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board_i2c.h"
#include "case_name.h"
#include "i2c_dev_backend.h"

namespace {

// One I2C message as the fake kernel received it.
struct Message {
  uint16_t address;
  uint16_t flags;
  uint16_t length;
  std::vector<uint8_t> written;  // a write message's bytes
  bool operator==(const Message& other) const {
    return address == other.address && flags == other.flags && length == other.length &&
           written == other.written;
  }
};

void PrintTo(const Message& m, std::ostream* os) {
  *os << "{addr 0x" << std::hex << m.address << ", flags 0x" << m.flags << std::dec << ", len "
      << m.length << ", " << m.written.size() << " bytes written}";
}

// A fake kernel behind the system call seam. It records every path opened and every message;
// a read message is filled with 0xA0, 0xA1, ... Its adapter reports `functions`, and carries out
// `carried_out` messages (-1: all), or fails with an errno value.
struct FakeKernel {
  std::set<std::string> existing_paths;
  int open_errno = 0;
  unsigned long functions = I2C_FUNC_I2C;
  int functions_errno = 0;
  int carried_out = -1;
  int rdwr_errno = 0;

  std::vector<std::string> opened;
  std::vector<std::vector<Message>> transactions;
  std::set<int> open_descriptors;
  int next_fd = 100;
};
FakeKernel kernel;

int FakeOpen(const char* path, int flags) {
  kernel.opened.push_back(path);
  if (kernel.open_errno != 0 || (flags & O_ACCMODE) != O_RDWR) {
    errno = kernel.open_errno != 0 ? kernel.open_errno : EINVAL;
    return -1;
  }
  kernel.open_descriptors.insert(kernel.next_fd);
  return kernel.next_fd++;
}

int FakeClose(int fd) { return kernel.open_descriptors.erase(fd) == 1 ? 0 : (errno = EBADF, -1); }

int FakeAccess(const char* path, int) {
  if (kernel.existing_paths.count(path) != 0) return 0;
  errno = ENOENT;
  return -1;
}

int FakeIoctl(int fd, unsigned long request, void* argument) {
  if (kernel.open_descriptors.count(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  if (request == I2C_FUNCS) {
    if (kernel.functions_errno != 0) {
      errno = kernel.functions_errno;
      return -1;
    }
    *static_cast<unsigned long*>(argument) = kernel.functions;
    return 0;
  }
  if (request == I2C_RDWR) {
    const auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
    std::vector<Message> transaction;
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
      const i2c_msg& msg = data->msgs[i];
      Message message{msg.addr, msg.flags, msg.len, {}};
      if ((msg.flags & I2C_M_RD) != 0) {
        for (uint16_t b = 0; b < msg.len; ++b) msg.buf[b] = static_cast<uint8_t>(0xA0 + b);
      } else {
        message.written.assign(msg.buf, msg.buf + msg.len);
      }
      transaction.push_back(message);
    }
    kernel.transactions.push_back(transaction);
    if (kernel.rdwr_errno != 0) {
      errno = kernel.rdwr_errno;
      return -1;
    }
    return kernel.carried_out < 0 ? static_cast<int>(data->nmsgs) : kernel.carried_out;
  }
  errno = ENOTTY;
  return -1;
}

// Puts the fake kernel, fresh, behind the seam for each test, and the real one back after it.
class I2cDevBackend : public testing::Test {
 protected:
  void SetUp() override {
    kernel = FakeKernel{};
    board_i2c::system_calls = {FakeOpen, FakeIoctl, FakeClose, FakeAccess};
  }
  void TearDown() override {
    EXPECT_TRUE(kernel.open_descriptors.empty()) << "a descriptor was left open";
    board_i2c::system_calls = real_;
  }

 private:
  const board_i2c::SystemCalls real_ = board_i2c::system_calls;
};

Message Write(std::vector<uint8_t> bytes) {
  const uint16_t length = static_cast<uint16_t>(bytes.size());
  return Message{0x40, 0, length, std::move(bytes)};
}
Message Read(uint16_t length) { return Message{0x40, I2C_M_RD, length, {}}; }

TEST_F(I2cDevBackend, EachCallIsOneTransactionOnTheKernelsBusDevice) {
  const uint8_t command[4] = {0x3C, 0x00, 0x00, 0x00};
  uint8_t answer[3] = {};
  EXPECT_EQ(i2c_writeread("/dev/i2c5", 0x40, command, answer, 4, 3), 7);
  EXPECT_EQ(i2c_master_write("/dev/i2c5", 0x40, command, 2), 2);
  EXPECT_EQ(i2c_master_read("/dev/i2c5", 0x40, answer, 3), 3);

  EXPECT_EQ(kernel.opened,
            (std::vector<std::string>{"/dev/i2c-5", "/dev/i2c-5", "/dev/i2c-5"}));
  ASSERT_EQ(kernel.transactions.size(), 3u);
  EXPECT_EQ(kernel.transactions[0], (std::vector<Message>{Write({0x3C, 0, 0, 0}), Read(3)}));
  EXPECT_EQ(kernel.transactions[1], (std::vector<Message>{Write({0x3C, 0})}));
  EXPECT_EQ(kernel.transactions[2], (std::vector<Message>{Read(3)}));
  EXPECT_EQ(answer[0], 0xA0);
  EXPECT_EQ(answer[2], 0xA2);
}

TEST_F(I2cDevBackend, BusPathsMapOntoKernelDeviceNamesUnlessTheyExist) {
  kernel.existing_paths = {"/dev/i2c7"};  // a board whose bus devices have no hyphen
  const struct {
    const char* bound;
    const char* opened;
  } cases[] = {
      {"/dev/i2c5", "/dev/i2c-5"},
      {"/dev/i2c1234567", "/dev/i2c-1234567"},
      {"/dev/i2c7", "/dev/i2c7"},
      // Not a plain bus number: used as given.
      {"/dev/i2c-1", "/dev/i2c-1"},
      {"/dev/i2c", "/dev/i2c"},
      {"/dev/i2c5x", "/dev/i2c5x"},
      {"/run/bus", "/run/bus"},
  };
  const uint8_t byte = 0;
  for (const auto& c : cases) {
    kernel.opened.clear();
    EXPECT_EQ(i2c_master_write(c.bound, 0x40, &byte, 1), 1) << c.bound;
    EXPECT_EQ(kernel.opened, std::vector<std::string>{c.opened}) << c.bound;
  }
}

TEST_F(I2cDevBackend, AddressIsTheSlavesSevenBitAddress) {
  const uint8_t byte = 0;
  EXPECT_EQ(i2c_master_write("/dev/i2c5", 0x7F, &byte, 1), 1);
  EXPECT_EQ(i2c_master_write("/dev/i2c5", 0x80, &byte, 1), -EINVAL);
  ASSERT_EQ(kernel.transactions.size(), 1u);
  EXPECT_EQ(kernel.transactions[0][0].address, 0x7F);
}

TEST_F(I2cDevBackend, MappedPathThatDoesNotFitIsRefused) {
  char out[10];
  EXPECT_EQ(board_i2c::MapDevicePath("/dev/i2c5", out, sizeof(out)), -ENAMETOOLONG);
  char fits[11];
  EXPECT_EQ(board_i2c::MapDevicePath("/dev/i2c5", fits, sizeof(fits)), 0);
  EXPECT_STREQ(fits, "/dev/i2c-5");
}

// A message carries at most 65535 bytes (its length is 16 bits); the two directions keep their
// own lengths.
TEST_F(I2cDevBackend, MessageLengthsUpTo65535AreSentAsGiven) {
  std::vector<uint8_t> out(65535, 0x5A);
  std::vector<uint8_t> in(65535);
  EXPECT_EQ(i2c_writeread("/dev/i2c5", 0x40, out.data(), in.data(), 65535, 1), 65536);
  EXPECT_EQ(i2c_writeread("/dev/i2c5", 0x40, out.data(), in.data(), 1, 65535), 65536);
  ASSERT_EQ(kernel.transactions.size(), 2u);
  EXPECT_EQ(kernel.transactions[0], (std::vector<Message>{Write(out), Read(1)}));
  EXPECT_EQ(kernel.transactions[1], (std::vector<Message>{Write({0x5A}), Read(65535)}));
}

TEST_F(I2cDevBackend, RefusesWhatItCannotSendBeforeOpeningAnything) {
  std::vector<uint8_t> buffer(65536);
  uint8_t* data = buffer.data();
  const struct {
    const char* name;
    const char* device;
    uint8_t address;
    const uint8_t* write_data;
    uint8_t* read_data;
    int write_length;
    int read_length;
  } cases[] = {
      {"no device", nullptr, 0x40, data, data, 4, 4},
      {"8-bit address", "/dev/i2c5", 0x80, data, data, 4, 4},
      {"negative write", "/dev/i2c5", 0x40, data, nullptr, -1, 0},
      {"negative read", "/dev/i2c5", 0x40, data, data, 4, -4},
      {"write over 65535", "/dev/i2c5", 0x40, data, nullptr, 65536, 0},
      {"read over 65535", "/dev/i2c5", 0x40, data, data, 1, 65536},
      {"nothing to transfer", "/dev/i2c5", 0x40, nullptr, nullptr, 0, 0},
      {"write without data", "/dev/i2c5", 0x40, nullptr, nullptr, 4, 0},
      {"read without buffer", "/dev/i2c5", 0x40, data, nullptr, 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_i2c::Transfer(c.device, c.address, c.write_data, c.write_length, c.read_data,
                                  c.read_length),
              -EINVAL)
        << c.name;
  }
  EXPECT_TRUE(kernel.opened.empty());
}

// Each transfer checks that the adapter carries plain I2C messages, and counts a transaction
// that the adapter carried out only in part as failed: the read buffer would keep stale bytes,
// so a busy poll would read "ready" and a row read back would compare old data.
struct FailureCase {
  const char* name;
  void (*arrange)(FakeKernel&);
  bool with_read;  // write and read (two messages), or write alone (one)
  int result;
  size_t transactions;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class I2cDevBackendFailure : public I2cDevBackend,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(I2cDevBackendFailure, IsReportedAsANegativeErrno) {
  const FailureCase& c = GetParam();
  c.arrange(kernel);
  uint8_t command[4] = {0xF0, 0, 0, 0};
  uint8_t answer[4] = {};
  const int result = c.with_read ? i2c_writeread("/dev/i2c5", 0x40, command, answer, 4, 4)
                                 : i2c_master_write("/dev/i2c5", 0x40, command, 4);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(kernel.transactions.size(), c.transactions);
}

INSTANTIATE_TEST_SUITE_P(
    WaysToFail, I2cDevBackendFailure,
    testing::Values(
        FailureCase{"no bus device", [](FakeKernel& k) { k.open_errno = ENOENT; }, true, -ENOENT,
                    0},
        FailureCase{"adapter without plain I2C",
                    [](FakeKernel& k) { k.functions = I2C_FUNC_SMBUS_BYTE; }, true, -EOPNOTSUPP,
                    0},
        FailureCase{"functions cannot be read",
                    [](FakeKernel& k) { k.functions_errno = ENOTTY; }, true, -ENOTTY, 0},
        FailureCase{"one of two messages", [](FakeKernel& k) { k.carried_out = 1; }, true, -EIO,
                    1},
        FailureCase{"none of one message", [](FakeKernel& k) { k.carried_out = 0; }, false, -EIO,
                    1},
        FailureCase{"not acknowledged", [](FakeKernel& k) { k.rdwr_errno = ENXIO; }, true,
                    -ENXIO, 1}),
    case_name::FromNameMember());

}  // namespace
