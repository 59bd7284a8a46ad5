#include "update_files.h"

#include <cstdint>
#include <cstring>

#include "fusekit.h"
#include "output.h"
#include "report_files.h"
#include "result_text.h"

namespace fusekit_program {
namespace {

constexpr char kNoProgressPath[] = "/dev/null";

bool files_enabled = true;

void NoteProgressRetry(int attempt) { Say("Retry %d update progress to 100", attempt); }

}  // namespace

void BeginUpdateFiles(bool enabled) {
  files_enabled = enabled;
  if (files_enabled) report_files::Begin();
}

const char* UpdateProgressPath() {
  return files_enabled ? report_files::kProgressPath : kNoProgressPath;
}

void EndUpdateFiles(int result) {
  if (!files_enabled) return;
  if (result < 0) {
    char message[kResultTextBufferSize];
    std::memset(message, 0, sizeof(message));
    ResultCodeToText(static_cast<int16_t>(static_cast<uint16_t>(result)), message);
    report_files::WriteResult(message);
    report_files::RecordFailed();
  } else {
    report_files::ConfirmProgressComplete(NoteProgressRetry);
    report_files::RecordPassed();
  }
  report_files::End();
}

}  // namespace fusekit_program
