// fusekit-usb-i2c: a USB-to-I2C adapter (the i2c-tiny-usb kind, USB ID 0403:c631) whose only
// slave is the simulated device, played to QEMU's usb-redir device over a Unix socket with
// libusbredirparser. README.md beside this file tells how to use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter.h"

// The whole process environment is handed to the Adapter, which configures scenario 0 from its
// FUSEKIT_SIM_* entries.
extern char** environ;

namespace {

// The same vendor, product and version values go into both the device descriptor and the
// device_connect header sent in Hello, so changing one here changes both.
constexpr uint16_t kVendorId = 0x0403;
constexpr uint16_t kProductId = 0xc631;
constexpr uint16_t kDeviceVersion = 0x0104;
// Endpoint 0's packet size, used both in the device descriptor and in the endpoint info that Hello
// sends.
constexpr uint8_t kMaxPacket0 = 64;

// Full speed, vendor class, no strings, one configuration with one interface and no endpoints
// besides endpoint 0.
const uint8_t kDeviceDescriptor[] = {18,   1,    0x10, 0x01, 0xFF, 0, 0, kMaxPacket0,
                                     kVendorId & 0xFF, kVendorId >> 8,
                                     kProductId & 0xFF, kProductId >> 8,
                                     kDeviceVersion & 0xFF, kDeviceVersion >> 8, 0, 0, 0, 1};
const uint8_t kConfigurationDescriptor[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50,
                                            9, 4, 0,  0, 0, 0xFF, 0, 0, 0};

// Set only by OnStop; the volatile sig_atomic_t type lets both main loops see a SIGTERM or SIGINT
// that interrupts poll.
volatile sig_atomic_t stop_requested = 0;
void OnStop(int) { stop_requested = 1; }

// State that every usbredir callback reaches through parser->priv: the socket callbacks set closed
// to end the main loop, and configuration holds the last SET_CONFIGURATION value so
// GET_CONFIGURATION can return it.
struct Connection {
  int fd = -1;
  bool closed = false;
  uint8_t configuration = 0;
  usbredirparser* parser = nullptr;
  usb_i2c::Adapter* adapter = nullptr;
};

// Returns the byte count read, 0 when the non-blocking socket has nothing yet or the call was
// interrupted, and -1 on end of file or any other error, which also marks the connection closed.
int ReadSocket(void* priv, uint8_t* data, int count) {
  Connection* connection = static_cast<Connection*>(priv);
  const ssize_t got = read(connection->fd, data, static_cast<size_t>(count));
  if (got > 0) return static_cast<int>(got);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  connection->closed = true;  // QEMU went away (or the socket failed)
  return -1;
}

// Same contract as ReadSocket: a short or zero count is returned as is, EAGAIN and EINTR count as
// nothing written, and any other error (EPIPE once SIGPIPE is ignored) closes the connection.
int WriteSocket(void* priv, uint8_t* data, int count) {
  Connection* connection = static_cast<Connection*>(priv);
  const ssize_t sent = write(connection->fd, data, static_cast<size_t>(count));
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EINTR) return 0;
  connection->closed = true;
  return -1;
}

// Only messages at warning level or more severe pass, since usbredir's levels grow numerically as
// they become less severe.
void Log(void*, int level, const char* message) {
  if (level <= usbredirparser_warning) {
    std::fprintf(stderr, "fusekit-usb-i2c: usbredir: %s\n", message);
  }
}

// Once QEMU has said hello: the device's interface, endpoints and arrival.
void Hello(void* priv, usb_redir_hello_header*) {
  // The order matters: interface info and endpoint info describe the device before device_connect
  // announces it to QEMU.
  Connection* connection = static_cast<Connection*>(priv);
  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface_class[0] = 0xFF;
  usbredirparser_send_interface_info(connection->parser, &interfaces);

  usb_redir_ep_info_header endpoints{};
  // Every endpoint starts invalid, so only the two directions of endpoint 0 set below exist.
  for (uint8_t& type : endpoints.type) type = usb_redir_type_invalid;
  endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;  // endpoint 0 out and in
  endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = kMaxPacket0;
  usbredirparser_send_ep_info(connection->parser, &endpoints);

  usb_redir_device_connect_header device{};
  device.speed = usb_redir_speed_full;
  device.device_class = 0xFF;
  device.vendor_id = kVendorId;
  device.product_id = kProductId;
  device.device_version_bcd = kDeviceVersion;
  usbredirparser_send_device_connect(connection->parser, &device);
}

// The standard requests that reach the device (QEMU answers address, configuration and
// interface selection itself).
usb_i2c::Reply Standard(const usb_redir_control_packet_header& header) {
  usb_i2c::Reply reply;
  // Bit 7 of bmRequestType is the USB direction bit: set for device-to-host.
  const bool in = (header.requesttype & 0x80) != 0;
  if (!in) return reply;  // features and the like: accepted, nothing to do
  const uint8_t* descriptor = nullptr;
  size_t size = 0;
  // GET_DESCRIPTOR (request 6) carries the descriptor type in wValue's high byte: 1 for the device
  // descriptor, 2 for a configuration, of which only index 0 exists.
  if (header.request == 6 && (header.value >> 8) == 1) {
    descriptor = kDeviceDescriptor;
    size = sizeof(kDeviceDescriptor);
  } else if (header.request == 6 && (header.value >> 8) == 2 && (header.value & 0xFF) == 0) {
    descriptor = kConfigurationDescriptor;
    size = sizeof(kConfigurationDescriptor);
  } else if (header.request == 0) {  // GET_STATUS: bus powered, no remote wake-up, not halted
    reply.data = {0, 0};
    return reply;
  } else {
    reply.stall = true;  // strings, qualifiers, anything else
    return reply;
  }
  // The whole descriptor is returned; ControlPacket trims it to wLength, so a host that first asks
  // 9 bytes of the configuration descriptor gets only the first 9.
  reply.data.assign(descriptor, descriptor + size);
  return reply;
}

// Every control packet is answered synchronously inside this callback, which is why cancellation
// can be ignored.
void ControlPacket(void* priv, uint64_t id, usb_redir_control_packet_header* header,
                   uint8_t* data, int data_len) {
  Connection* connection = static_cast<Connection*>(priv);
  const bool in = (header->requesttype & 0x80) != 0;
  usb_i2c::Reply reply;
  // Bits 5 and 6 of bmRequestType give the request type: 0x00 standard requests go to Standard,
  // 0x40 vendor requests to the Adapter, and class or reserved types stall.
  switch (header->requesttype & 0x60) {
    case 0x00:
      reply = Standard(*header);
      break;
    case 0x40:
      // For an IN request the adapter gets no data and wLength as the length asked; for OUT it
      // gets the data stage and its actual length.
      reply = connection->adapter->Handle(header->request, header->value, header->index, in,
                                          in ? nullptr : data, in ? header->length : data_len);
      break;
    default:
      reply.stall = true;
      break;
  }
  usb_redir_control_packet_header answer = *header;
  if (reply.stall) {
    answer.status = usb_redir_stall;
    answer.length = 0;
    usbredirparser_send_control_packet(connection->parser, id, &answer, nullptr, 0);
  } else if (in) {
    // A reply longer than wLength is cut, e.g. an echo reply of 2 bytes to a request with wLength
    // 1 sends 1 byte.
    if (reply.data.size() > header->length) reply.data.resize(header->length);
    answer.status = usb_redir_success;
    answer.length = static_cast<uint16_t>(reply.data.size());
    usbredirparser_send_control_packet(connection->parser, id, &answer, reply.data.data(),
                                       static_cast<int>(reply.data.size()));
  } else {
    // An OUT answer keeps the length field copied from the request header.
    answer.status = usb_redir_success;
    usbredirparser_send_control_packet(connection->parser, id, &answer, nullptr, 0);
  }
  // Packet data the parser handed to this callback is released here on every path, stalled or not.
  if (data != nullptr) usbredirparser_free_packet_data(connection->parser, data);
}

void SetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* request) {
  Connection* connection = static_cast<Connection*>(priv);
  // The value is recorded without checking it against the one configuration the descriptor offers,
  // and echoed back in the status.
  connection->configuration = request->configuration;
  usb_redir_configuration_status_header status{usb_redir_success, connection->configuration};
  usbredirparser_send_configuration_status(connection->parser, id, &status);
}

void GetConfiguration(void* priv, uint64_t id) {
  Connection* connection = static_cast<Connection*>(priv);
  usb_redir_configuration_status_header status{usb_redir_success, connection->configuration};
  usbredirparser_send_configuration_status(connection->parser, id, &status);
}

void SetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* request) {
  Connection* connection = static_cast<Connection*>(priv);
  // Only interface 0 with alternate setting 0 exists; any other pair is answered with
  // usb_redir_inval.
  usb_redir_alt_setting_status_header status{
      request->interface == 0 && request->alt == 0 ? uint8_t{usb_redir_success}
                                                   : uint8_t{usb_redir_inval},
      request->interface, 0};
  usbredirparser_send_alt_setting_status(connection->parser, id, &status);
}

void GetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* request) {
  Connection* connection = static_cast<Connection*>(priv);
  // Always reports alternate setting 0, whatever interface is named.
  usb_redir_alt_setting_status_header status{usb_redir_success, request->interface, 0};
  usbredirparser_send_alt_setting_status(connection->parser, id, &status);
}

// What QEMU may send besides: nothing to do (every request is answered at once, so there is
// nothing to cancel; there are no endpoints besides endpoint 0), but the parser needs a handler.
void Ignore(void*) {}
void IgnoreId(void*, uint64_t) {}
// The rules array passed in is released here with std::free.
void IgnoreFilter(void*, usbredirfilter_rule* rules, int) { std::free(rules); }
template <typename Header>
void IgnoreRequest(void*, uint64_t, Header*) {}
template <typename Header>
void DropPacket(void* priv, uint64_t, Header*, uint8_t* data, int) {
  // Data on any non-control endpoint is dropped, its buffer released.
  usbredirparser_free_packet_data(static_cast<Connection*>(priv)->parser, data);
}

// Listens on `path`: bound under a temporary name and renamed into place once listening, so
// that the path appears only when QEMU can connect.
int Listen(const std::string& path) {
  const std::string temporary = path + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The check uses >= because sun_path also needs room for the terminating null, which keeps the
  // strcpy below inside the buffer.
  if (temporary.size() >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "fusekit-usb-i2c: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::strcpy(address.sun_path, temporary.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Removes a temporary socket left by an earlier run, so that bind does not fail on an existing
  // path; the result is ignored since usually there is none.
  unlink(temporary.c_str());
  // A backlog of 1 suits the single QEMU connection; the rename happens only after listen, so a
  // client that sees the final path can connect at once.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 1) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "fusekit-usb-i2c: cannot listen on %s: %s\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Exit status 2 marks bad arguments; --help calls this too but exits with 0.
int Usage() {
  std::fprintf(stderr,
               "usage: fusekit-usb-i2c --socket PATH [--control-address A] [SCENARIO_FILE...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int control_address = -1;
  std::vector<std::string> scenario_files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (argument == "--control-address" && i + 1 < argc) {
      char* end = nullptr;
      // Base 0 lets strtol accept decimal, octal or 0x-prefixed values, e.g. "0x50" gives 80;
      // trailing characters or values outside 0 to 0x7F are rejected.
      const long value = std::strtol(argv[++i], &end, 0);
      if (*end != '\0' || value < 0 || value > 0x7F) return Usage();
      control_address = static_cast<int>(value);
    } else if (argument == "--help" || argument == "-h") {
      Usage();
      return 0;
    } else if (!argument.empty() && argument[0] != '-') {
      scenario_files.push_back(argument);
    } else {
      return Usage();
    }
  }
  if (socket_path.empty()) return Usage();
  // Scenario files can only be selected through the control address, so they are useless without
  // it.
  if (!scenario_files.empty() && control_address < 0) {
    std::fprintf(stderr, "fusekit-usb-i2c: scenario files need --control-address\n");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnStop;  // no SA_RESTART: poll returns
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // With SIGPIPE ignored, writing to a socket QEMU has closed fails with an error that WriteSocket
  // turns into a closed connection, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  const int listener = Listen(socket_path);
  if (listener < 0) return 1;
  // The adapter, and with it scenario 0's session, exists before accept, so every exit path from
  // here on calls Finish to write its files.
  usb_i2c::Adapter adapter(environ, scenario_files, control_address);

  Connection connection;
  connection.adapter = &adapter;
  pollfd waiting{listener, POLLIN, 0};
  // Waits until the listener is readable, retrying only on EINTR and only while no stop was asked;
  // any other poll error falls through to accept, whose failure is reported.
  while (!stop_requested && poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
  if (!stop_requested) {
    // The connection is non-blocking, so ReadSocket and WriteSocket return 0 instead of waiting
    // when the socket is not ready.
    connection.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  // Only one connection is ever accepted: the listener and its path go away at once.
  close(listener);
  unlink(socket_path.c_str());
  // A negative fd means either a stop request before any connection or a failed accept; only the
  // latter is an error.
  if (connection.fd < 0) {
    adapter.Finish();
    if (stop_requested) return 0;
    std::fprintf(stderr, "fusekit-usb-i2c: accept: %s\n", std::strerror(errno));
    return 1;
  }

  usbredirparser* parser = usbredirparser_create();
  connection.parser = parser;
  // Every callback registered below receives this pointer as its priv argument.
  parser->priv = &connection;
  parser->log_func = Log;
  parser->read_func = ReadSocket;
  parser->write_func = WriteSocket;
  parser->hello_func = Hello;
  parser->control_packet_func = ControlPacket;
  parser->set_configuration_func = SetConfiguration;
  parser->get_configuration_func = GetConfiguration;
  parser->set_alt_setting_func = SetAltSetting;
  parser->get_alt_setting_func = GetAltSetting;
  parser->reset_func = Ignore;
  parser->filter_reject_func = Ignore;
  parser->device_disconnect_ack_func = Ignore;
  parser->cancel_data_packet_func = IgnoreId;
  parser->filter_filter_func = IgnoreFilter;
  parser->start_iso_stream_func = IgnoreRequest<usb_redir_start_iso_stream_header>;
  parser->stop_iso_stream_func = IgnoreRequest<usb_redir_stop_iso_stream_header>;
  parser->start_interrupt_receiving_func =
      IgnoreRequest<usb_redir_start_interrupt_receiving_header>;
  parser->stop_interrupt_receiving_func = IgnoreRequest<usb_redir_stop_interrupt_receiving_header>;
  parser->alloc_bulk_streams_func = IgnoreRequest<usb_redir_alloc_bulk_streams_header>;
  parser->free_bulk_streams_func = IgnoreRequest<usb_redir_free_bulk_streams_header>;
  parser->start_bulk_receiving_func = IgnoreRequest<usb_redir_start_bulk_receiving_header>;
  parser->stop_bulk_receiving_func = IgnoreRequest<usb_redir_stop_bulk_receiving_header>;
  parser->bulk_packet_func = DropPacket<usb_redir_bulk_packet_header>;
  parser->iso_packet_func = DropPacket<usb_redir_iso_packet_header>;
  parser->interrupt_packet_func = DropPacket<usb_redir_interrupt_packet_header>;
  parser->buffered_bulk_packet_func = DropPacket<usb_redir_buffered_bulk_packet_header>;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);  // QEMU's xHCI asks for it
  char version[] = "fusekit-usb-i2c 1";
  // The parser plays the usbredir host side, the one that owns the device, facing QEMU's usb-redir
  // device.
  usbredirparser_init(parser, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);

  while (!stop_requested && !connection.closed) {
    pollfd events{connection.fd, POLLIN, 0};
    // POLLOUT is asked only while the parser has queued output; asking it always would make poll
    // return at once and spin.
    if (usbredirparser_has_data_to_write(parser) > 0) events.events |= POLLOUT;
    if (poll(&events, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Hang-up and error events also go to do_read, so that the read sees end of file or the error
    // and the connection is marked closed.
    if ((events.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        usbredirparser_do_read(parser) == usbredirparser_read_io_error) {
      connection.closed = true;
    }
    // Writing after reading sends the replies that the callbacks queued during do_read.
    if (usbredirparser_has_data_to_write(parser) > 0) usbredirparser_do_write(parser);
  }
  usbredirparser_destroy(parser);
  close(connection.fd);
  // Ends the current scenario on a normal exit too, so its files are written whether QEMU
  // disconnected or a signal stopped the program.
  adapter.Finish();
  return 0;
}
