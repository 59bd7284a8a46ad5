/*
 * Turns argv into an Options value in two passes over the same arguments. The first pass only
 * notes --help, --version, --json and which subcommand the first positional names, skipping the
 * value of any option written as two arguments. When help or version was asked, the parse stops
 * after that first pass. The second pass checks every argument in order and fills the fields, then
 * checks which options the chosen subcommand allows; the first problem found is written as one
 * message and ends the parse. The kCommands table serves the name lookups in both passes and
 * CommandName.
 */
#include "options.h"

#include <cstdio>
#include <cstring>

#include "output.h"

namespace fusekit_program {
namespace {

constexpr long kHighestBus = 1023;
constexpr long kHighestAddress = 0x7F;  // 7-bit I2C addresses

// One subcommand: its command-line name, its Command value, and whether a second positional
// argument names its file (verify, read, update and restore take one; probe and recover do not).
struct CommandEntry {
  const char* name;
  Command command;
  bool takes_file;
};
constexpr CommandEntry kCommands[] = {{"probe", Command::kProbe, false},
                                      {"verify", Command::kVerify, true},
                                      {"read", Command::kRead, true},
                                      {"update", Command::kUpdate, true},
                                      {"restore", Command::kRestore, true},
                                      {"recover", Command::kRecover, false}};

// Exact, case-sensitive match against the table; null for any other text, which ParseOptions turns
// into an "unknown subcommand" error.
const CommandEntry* FindCommand(const char* name) {
  for (const CommandEntry& entry : kCommands) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

// A whole number from 0 to `highest`: decimal, or hexadecimal after "0x" or "0X". A leading zero
// is still decimal ("010" is ten, never octal eight), so that a bus or address written with a
// padding zero cannot name another device. No sign, no blanks, nothing after the digits.
bool ParseNumber(const char* text, long highest, int* p_value) {
  if (text == nullptr) return false;
  long base = 10;
  // text[1] is read only after text[0] matched '0', so an empty string is never read past its
  // terminator.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // Rejects an empty string and a bare "0x" with no digits after it.
  if (*text == '\0') return false;
  long value = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    long digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * base + digit;
    // Checked after every digit: with highest at most 1023 the value before the multiply is at
    // most 1023, so value * 16 stays far inside a long. For example "0x80" with highest 0x7F gives
    // 8, then 128, and fails.
    if (value > highest) return false;  // also ends before any overflow
  }
  *p_value = static_cast<int>(value);
  return true;
}

// "--name=value" or "--name value": the value, advancing *p_index past it; null when missing.
const char* OptionValue(int argc, char** argv, int* p_index, const char* name) {
  const char* argument = argv[*p_index];
  const size_t length = std::strlen(name);
  // argument[length] exists because Matches has already found the name as a prefix. "--bus="
  // yields an empty value, which each caller rejects.
  if (argument[length] == '=') return argument + length + 1;
  if (*p_index + 1 >= argc) return nullptr;
  // The next argument is taken whatever it is, so "--reason --json" makes "--json" the reason.
  ++*p_index;
  return argv[*p_index];
}

bool Matches(const char* argument, const char* name) {
  const size_t length = std::strlen(name);
  // Needs the end or '=' right after the name, so "--busy" does not count as "--bus".
  return std::strncmp(argument, name, length) == 0 &&
         (argument[length] == '\0' || argument[length] == '=');
}

}  // namespace

const char* CommandName(Command command) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.command == command) return entry.name;
  }
  // Command::kNone has no table entry, so it gets the program's name.
  return "fusekit";
}

bool ParseOptions(int argc, char** argv, Options* p_options, char* p_error, int error_size) {
  Options& options = *p_options;
  // A zero or negative error_size becomes 0, and FormatText then writes nothing into p_error.
  const size_t size = error_size > 0 ? static_cast<size_t>(error_size) : 0;
  // A first pass finds the subcommand, --help and --version; the second judges the rest.
  bool options_ended = false;
  bool positional_seen = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!options_ended && std::strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (!options_ended && (std::strcmp(argument, "--help") == 0 ||
                                  std::strcmp(argument, "-h") == 0)) {
      options.help = true;
    } else if (!options_ended && (std::strcmp(argument, "--version") == 0 ||
                                  std::strcmp(argument, "-V") == 0)) {
      options.version = true;
    } else if (!options_ended && std::strcmp(argument, "--json") == 0) {
      options.json = true;  // known before any error, which is then a result object too
    } else if (options_ended || argument[0] != '-') {
      if (!positional_seen) {
        // Only the first positional is tried; an unknown name leaves options.command as it was,
        // and the second pass reports it.
        if (const CommandEntry* entry = FindCommand(argument)) options.command = entry->command;
      }
      positional_seen = true;
    } else if (!options_ended && (Matches(argument, "--bus") || Matches(argument, "--address") ||
                                  Matches(argument, "--backup") ||
                                  Matches(argument, "--reason") || Matches(argument, "--origin") ||
                                  Matches(argument, "--kept-backup") ||
                                  Matches(argument, "--dropped-runner")) &&
               std::strchr(argument, '=') == nullptr) {
      // Without this skip, in "--origin verify update f" the origin value "verify" would be taken
      // as the subcommand.
      ++i;  // its value is no subcommand
    }
  }
  // Returns before the second pass, so no error elsewhere on the line can hide --help or
  // --version.
  if (options.help || options.version) return true;

  const char* command_name = nullptr;
  // Reset, because the first pass leaves it set after any "--".
  options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!options_ended && std::strcmp(argument, "--") == 0) {
      options_ended = true;
      continue;
    }
    // A lone "-" counts as a positional argument here, not as an option.
    if (options_ended || argument[0] != '-' || argument[1] == '\0') {
      if (command_name == nullptr) {
        command_name = argument;
        if (FindCommand(argument) == nullptr) {
          FormatText(p_error, size,
                        "unknown subcommand \"%s\" (probe, verify, read, update, restore or recover)", argument);
          return false;
        }
      } else if (options.file == nullptr && FindCommand(command_name)->takes_file) {
        options.file = argument;
      } else {
        FormatText(p_error, size, "unexpected argument \"%s\"", argument);
        return false;
      }
      continue;
    }
    if (Matches(argument, "--bus") || Matches(argument, "--address")) {
      const bool bus = Matches(argument, "--bus");
      const char* value = OptionValue(argc, argv, &i, bus ? "--bus" : "--address");
      const bool ok = bus ? ParseNumber(value, kHighestBus, &options.bus)
                          : ParseNumber(value, kHighestAddress, &options.address);
      if (!ok) {
        FormatText(p_error, size, bus ? "--bus takes a bus number from 0 to %ld"
                                               : "--address takes a 7-bit address, 0 to 0x%lX",
                      bus ? kHighestBus : kHighestAddress);
        return false;
      }
    } else if (std::strcmp(argument, "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(argument, "--if-different") == 0) {
      options.if_different = true;
    } else if (std::strcmp(argument, "--no-report-files") == 0) {
      options.no_report_files = true;
    } else if (Matches(argument, "--backup")) {
      // Every text stored in Options points into argv, either after the '=' or at the next
      // argument; nothing is copied, so argv must outlive Options.
      options.backup = OptionValue(argc, argv, &i, "--backup");
      if (options.backup == nullptr || options.backup[0] == '\0') {
        FormatText(p_error, size, "--backup takes a file name");
        return false;
      }
    } else if (Matches(argument, "--reason")) {
      options.reason = OptionValue(argc, argv, &i, "--reason");
      if (options.reason == nullptr || options.reason[0] == '\0') {
        FormatText(p_error, size, "--reason takes a text");
        return false;
      }
    } else if (Matches(argument, "--origin") || Matches(argument, "--kept-backup") ||
               Matches(argument, "--dropped-runner")) {
      const char* name = Matches(argument, "--origin")        ? "--origin"
                         : Matches(argument, "--kept-backup") ? "--kept-backup"
                                                              : "--dropped-runner";
      const char* value = OptionValue(argc, argv, &i, name);
      // The update record writes its values one per line, so a value holding a line end is refused
      // as well.
      if (value == nullptr || value[0] == '\0' || std::strchr(value, '\n') != nullptr) {
        FormatText(p_error, size, "%s takes a %s", name,
                   name[2] == 'o' ? "name" : "file name");
        return false;
      }
      if (name[2] == 'o') options.origin = value;
      if (name[2] == 'k') options.kept_backup = value;
      if (name[2] == 'd') options.dropped_runner = value;
    } else {
      FormatText(p_error, size, "unknown option \"%s\"", argument);
      return false;
    }
  }
  // The checks from here run in a fixed order, and the first one that fails decides the only
  // message.
  if (command_name == nullptr) {
    FormatText(p_error, size, "no subcommand (probe, verify, read, update, restore or recover)");
    return false;
  }
  // The command is set only now, from the validated name, replacing whatever the first pass
  // recorded.
  const CommandEntry& entry = *FindCommand(command_name);
  options.command = entry.command;
  if (entry.takes_file && options.file == nullptr) {
    FormatText(p_error, size, "%s needs a file", entry.name);
    return false;
  }
  // --no-report-files is allowed for restore as well as update; --if-different and --backup only
  // for update.
  if (options.command != Command::kUpdate &&
      (options.if_different || options.backup != nullptr ||
       (options.no_report_files && options.command != Command::kRestore))) {
    FormatText(p_error, size,
                  "--if-different, --backup and --no-report-files belong to update");
    return false;
  }
  if (options.command != Command::kUpdate &&
      (options.origin != nullptr || options.kept_backup != nullptr)) {
    FormatText(p_error, size, "--origin and --kept-backup belong to update");
    return false;
  }
  // Reached only for update, since the checks above already refuse --backup and --kept-backup with
  // any other subcommand.
  if (options.backup != nullptr && options.kept_backup != nullptr) {
    FormatText(p_error, size, "--backup and --kept-backup exclude each other");
    return false;
  }
  if (options.command != Command::kRecover && options.dropped_runner != nullptr) {
    FormatText(p_error, size, "--dropped-runner belongs to recover");
    return false;
  }
  if (options.command != Command::kRestore && options.reason != nullptr) {
    FormatText(p_error, size, "--reason belongs to restore");
    return false;
  }
  return true;
}

}  // namespace fusekit_program
