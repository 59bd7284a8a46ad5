/*
 * Performs one combined I2C write-then-read through the Linux i2c-dev interface. Transfer checks
 * the address and lengths, builds up to two messages, maps the device path, opens it, checks the
 * adapter's functions and issues a single I2C_RDWR ioctl before closing. All system calls go
 * through the replaceable system_calls table, so each piece can run against fakes. Errors come
 * back as negative errno values.
 */
#include "i2c_dev_backend.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board_i2c {

namespace {

constexpr char kBusPrefix[] = "/dev/i2c";
constexpr std::size_t kBusPrefixLength = sizeof(kBusPrefix) - 1;
constexpr int kMaxMessageLength = 0xFFFF;  // i2c_msg::len is 16 bits

// An empty suffix is rejected, so "/dev/i2c" alone is never mapped to "/dev/i2c-".
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool LengthValid(int length) { return length >= 0 && length <= kMaxMessageLength; }

int SystemOpen(const char* path, int flags) { return open(path, flags); }
int SystemIoctl(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument);
}

// Runs the checked transaction on the open bus device.
int TransferOn(int fd, i2c_msg* messages, int count) {
  unsigned long functions = 0;
  // A failure that leaves errno at 0 still returns -EIO, so a failed call never looks like
  // success; Transfer clears errno before calling this for that reason.
  if (system_calls.ioctl(fd, I2C_FUNCS, &functions) < 0) return errno != 0 ? -errno : -EIO;
  if ((functions & I2C_FUNC_I2C) == 0) return -EOPNOTSUPP;
  i2c_rdwr_ioctl_data request{messages, static_cast<uint32_t>(count)};
  const int carried_out = system_calls.ioctl(fd, I2C_RDWR, &request);
  if (carried_out < 0) return errno != 0 ? -errno : -EIO;
  // Fewer messages than given: the transaction did not happen as asked.
  if (carried_out != count) return -EIO;
  return 0;
}

}  // namespace

SystemCalls system_calls = {SystemOpen, SystemIoctl, close, access};

int MapDevicePath(const char* path, char* out, std::size_t size) {
  int written;
  // Only a path that does not exist is rewritten: "/dev/i2c3" with no such node becomes
  // "/dev/i2c-3", while an existing "/dev/i2c3" is opened as given.
  if (std::strncmp(path, kBusPrefix, kBusPrefixLength) == 0 &&
      AllDigits(path + kBusPrefixLength) && system_calls.access(path, F_OK) != 0) {
    written = std::snprintf(out, size, "%s-%s", kBusPrefix, path + kBusPrefixLength);
  } else {
    written = std::snprintf(out, size, "%s", path);
  }
  // snprintf returns the length it would have written, so a result of 64 for a 64-byte buffer
  // means the path was cut short.
  if (written < 0 || static_cast<std::size_t>(written) >= size) return -ENAMETOOLONG;
  return 0;
}

int KernelAddress(uint8_t address) { return address <= 0x7F ? address : -EINVAL; }

int BuildMessages(uint16_t address, const uint8_t* write_data, int write_length, uint8_t* read_data,
                  int read_length, i2c_msg messages[2]) {
  if (!LengthValid(write_length) || !LengthValid(read_length)) return -EINVAL;
  if (write_length == 0 && read_length == 0) return -EINVAL;
  if ((write_length > 0 && write_data == nullptr) || (read_length > 0 && read_data == nullptr)) {
    return -EINVAL;
  }
  int count = 0;
  if (write_length > 0) {
    messages[count++] = i2c_msg{address, 0, static_cast<uint16_t>(write_length),
                                const_cast<uint8_t*>(write_data)};
  }
  if (read_length > 0) {
    messages[count++] = i2c_msg{address, I2C_M_RD, static_cast<uint16_t>(read_length), read_data};
  }
  return count;
}

int Transfer(const char* device, uint8_t address, const uint8_t* write_data, int write_length,
             uint8_t* read_data, int read_length) {
  if (device == nullptr) return -EINVAL;
  const int kernel_address = KernelAddress(address);
  if (kernel_address < 0) return kernel_address;

  i2c_msg messages[2];
  const int count = BuildMessages(static_cast<uint16_t>(kernel_address), write_data, write_length,
                                  read_data, read_length, messages);
  if (count < 0) return count;

  char path[64];
  const int mapped = MapDevicePath(device, path, sizeof(path));
  if (mapped < 0) return mapped;

  const int fd = system_calls.open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  errno = 0;
  const int result = TransferOn(fd, messages, count);
  system_calls.close(fd);
  // On success the result is the total number of bytes asked for: writing 2 and reading 4 gives 6.
  return result < 0 ? result : write_length + read_length;
}

}  // namespace board_i2c
