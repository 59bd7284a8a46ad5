/*
 * Holds one simulated device together with what its host process does around it. The constructor
 * configures the device and loads the state from the environment, and After is called once per
 * finished transfer to save the state file right after milestone commands. Finish runs once, from
 * an explicit call or the destructor: a last save when anything changed, then the transcript and
 * report, then the state file's lock is released. Refuse switches everything off, so no file is
 * written later.
 */
#include "session.h"

#include <cstdio>

namespace sim {
namespace {

// These are the commands after which the state file is saved at once rather than only at the end.
bool Milestone(uint8_t op) {
  return op == opcode::kErase || op == opcode::kProgramUsercode || op == opcode::kProgramDone ||
         op == opcode::kDisableInterface || op == opcode::kRefresh;
}

void WriteText(const std::string& destination, const std::string& text) {
  // A destination of "-" sends the text to standard error instead of a file.
  if (destination == "-") {
    std::fputs(text.c_str(), stderr);
    return;
  }
  FILE* file = std::fopen(destination.c_str(), "w");
  // An unwritable destination is reported and skipped, so Finish still writes the other outputs.
  if (file == nullptr) {
    std::fprintf(stderr, "fusekit-sim: cannot write %s\n", destination.c_str());
    return;
  }
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

}  // namespace

Session::Session(const char* const* environment) {
  configured_ = ConfigureFromEnvironment(&device_, environment, &settings_);
}

Session::~Session() { Finish(); }

void Session::Refuse(const std::string& message) {
  if (!configured_) return;
  device_.Misconfigure(message + "; every transfer will fail");
  configured_ = false;
  // Replacing settings_ drops its StateLock, which releases the lock, and empties every path, so
  // Finish and SaveState write nothing.
  settings_ = EnvironmentSettings();  // releases the state file unsaved
}

void Session::After(const uint8_t* write_data, int write_length, int result) {
  // Any transfer with a non-negative result marks the state changed, even a read; refused and
  // injected failures do not.
  if (!configured_ || result < 0) return;
  dirty_ = true;
  // Only the first written byte is checked, so a milestone's state is saved straight after it
  // succeeds.
  if (write_data != nullptr && write_length > 0 && Milestone(write_data[0])) SaveState();
}

void Session::Finish() {
  // The flag is set first, so the destructor does nothing after an explicit call.
  if (finished_) return;
  finished_ = true;
  if (!configured_) return;
  if (dirty_) SaveState();
  if (!settings_.transcript_path.empty()) {
    std::string text;
    for (const TranscriptEntry& entry : device_.transcript()) {
      text += Describe(entry);
      text += '\n';
    }
    WriteText(settings_.transcript_path, text);
  }
  if (!settings_.report_path.empty()) WriteText(settings_.report_path, Summary(device_));
  // The lock is released only after the final save.
  settings_.state_lock = StateLock();
}

void Session::SaveState() {
  if (settings_.state_path.empty()) return;
  std::string error;
  // On failure dirty_ stays set, so Finish tries again, but only the first failure is printed.
  if (device_.Save(settings_.state_path, &error)) {
    dirty_ = false;
  } else if (!save_failure_reported_) {
    std::fprintf(stderr, "fusekit-sim: %s\n", error.c_str());
    save_failure_reported_ = true;
  }
}

}  // namespace sim
