// The operator's text for every result code, and for codes outside the table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <cstdlib>
#include <string>

#include "result_code.h"
#include "result_text.h"

namespace {

// Runs ResultCodeToText into a zero-filled buffer of kResultTextBufferSize and returns the bytes
// it wrote, up to the first zero.
std::string Text(int16_t code) {
  char buffer[kResultTextBufferSize] = {};
  ResultCodeToText(code, buffer);
  return buffer;
}

TEST(ResultText, EveryCodeHasItsOperatorText) {
  const std::pair<int, const char*> table[] = {
      {ERR_CHECK_DEVICE_ID, "Fail to check device ID match"},
      {ERR_DEVICE_ID_MISMATCH, "Device ID doesn't match"},
      {ERR_CHECK_PASSWORD, "Fail to check password protect"},
      {ERR_KEY_PROTECTED, "Device has key protection"},
      {ERR_ENABLE_TRANSPARENT, "Fail to enable transparent mode"},
      {ERR_CHECK_READY, "Fail to Check Device Ready"},
      {ERR_TIMEOUT, "Timeout"},
      {ERR_CHECK_RESULT, "Fail to check command result"},
      {ERR_RESULT_FAIL, "The result of command is fail"},
      {ERR_CHECK_OTP, "Fail to check enable OTP"},
      {ERR_OTP_ENABLED, "Device is enable OTP"},
      {ERR_VERIFY_FEABITS, "Fail to verify FEABITS"},
      {ERR_FEABITS_MISMATCH, "FEABITS doesn't match"},
      {ERR_ERASE, "Fail to erase CF and UFM"},
      {ERR_RESET_CF_ADDRESS, "Fail to erase CF and UFM"},
      {ERR_PROGRAM_PAGE, "Fail to program page"},
      {ERR_PROGRAM_CF_PAGE, "Fail to program configuration flash page"},
      {ERR_PROGRAM_USERCODE, "Fail to program USERCODE"},
      {ERR_READ_USERCODE, "Fail to read USERCODE"},
      {ERR_USERCODE_MISMATCH, "USERCODE doesn't match"},
      {ERR_READ_CF_PAGE, "Fail to read configuration flash page"},
      {ERR_CF_MISMATCH, "CF doesn't match"},
      {ERR_BYPASS, "Fail to bypass"},
      {ERR_RESET_UFM_ADDRESS, "Fail to reset user flash addres"},
      {ERR_PROGRAM_UFM_PAGE, "Fail to program UFM page"},
      {ERR_READ_UFM_PAGE, "Fail to read UFM page"},
      {ERR_UFM_MISMATCH, "UFM doesn't match"},
      {ERR_CHECK_DONE, "Fail to check done flag"},
      {ERR_DONE_DEASSERTED, "The done flag is deassert"},
      {ERR_DISABLE_INTERFACE, "Fail to disable configuration interface"},
      {ERR_REFRESH, "Fail to execute refresh command"},
      {ERR_OPEN_FIRMWARE, "Fail to open Firmware file"},
      {ERR_PARSE_FIRMWARE, "Fail to Parse Firmware file"},
      {ERR_CLOSE_FIRMWARE, "Fail to Close Firmware file"},
      {ERR_INIT_DEVICE, "Fail to Init CPLD device"},
  };
  ASSERT_EQ(std::size(table), 35u);
  // The table must run in code order with no gaps from -250, so each entry's position gives its
  // value: the seventh, ERR_TIMEOUT, is -244, and the last is -216.
  int expected_code = -250;
  for (const auto& [code, text] : table) {
    // The text is streamed so that a failure names the entry that is out of place.
    EXPECT_EQ(code, expected_code++) << text;
    EXPECT_EQ(Text(static_cast<int16_t>(code)), text);
  }
}

TEST(ResultText, CodesOutsideTheTableAreUnknown) {
  // -251 and -215 lie just outside the table, 0 and the positive values lie beyond it, and -32768
  // and 32767 are the limits of int16_t.
  for (int16_t code : {-251, -215, -1, 0, 1, 250, -32768, 32767}) {
    EXPECT_EQ(Text(code), "UNKNOWN ERROR") << code;
  }
}

// "Timeout" fills bytes 0 to 6 and its terminator byte 7, so every byte from 8 on must keep its
// 'x'. The text is copied with its terminator, and the buffer's tail is not padded.
TEST(ResultText, CopiesTheTerminatorAndLeavesTheRestOfTheBuffer) {
  char buffer[kResultTextBufferSize];
  std::memset(buffer, 'x', sizeof(buffer));
  ResultCodeToText(ERR_TIMEOUT, buffer);
  EXPECT_STREQ(buffer, "Timeout");
  for (size_t i = 8; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 'x') << i;

  char zeroed[kResultTextBufferSize] = {};
  ResultCodeToText(ERR_TIMEOUT, zeroed);
  for (size_t i = 8; i < sizeof(zeroed); ++i) EXPECT_EQ(zeroed[i], 0) << i;
}

// A line of result_code.h such as "  ERR_TIMEOUT = -244," as its name and value.
bool HeaderEntry(const std::string& line, std::string* p_name, int* p_value) {
  // Takes the name between "ERR_" and " = ". atoi stops at the comma, so "  ERR_TIMEOUT = -244,"
  // gives ERR_TIMEOUT and -244.
  const size_t start = line.find("ERR_");
  const size_t equals = line.find(" = ");
  if (start == std::string::npos || equals == std::string::npos || equals < start) return false;
  *p_name = line.substr(start, equals - start);
  *p_value = std::atoi(line.c_str() + equals + 3);
  // Only negative values count as entries, so a line with a value of zero or above is not taken.
  return *p_value < 0;
}

// An EXIT STATUS line of the man page, 'NAME (CODE), "TEXT": meaning', as its parts.
bool ManPageEntry(const std::string& line, std::string* p_name, int* p_code, std::string* p_text) {
  // 'ERR_TIMEOUT (-244), "Timeout": ...' splits into name ERR_TIMEOUT, code -244 (atoi stops at
  // ')') and text Timeout. Markers that are missing or out of order reject the line.
  const size_t open = line.find(" (");
  const size_t close = line.find("), \"");
  const size_t text_end = line.find("\": ");
  if (line.compare(0, 4, "ERR_") != 0 || open == std::string::npos ||
      close == std::string::npos || text_end == std::string::npos || close < open ||
      text_end < close) {
    return false;
  }
  *p_name = line.substr(0, open);
  *p_code = std::atoi(line.c_str() + open + 2);
  *p_text = line.substr(close + 4, text_end - close - 4);
  // groff's \(aq is a plain apostrophe.
  for (size_t at; (at = p_text->find("\\(aq")) != std::string::npos;) p_text->replace(at, 4, "'");
  return true;
}

// The man page's EXIT STATUS lists every result code as ".B STATUS" followed by a line
// 'NAME (CODE), "TEXT": meaning'. Each listed status must be 256 + CODE, each name the one that
// result_code.h gives CODE, and each text what the program prints for it.
TEST(ResultText, ManPageExitStatusesFollowTheResultCodes) {
  // A name that appears twice keeps its last value and counts once.
  std::map<std::string, int> names;  // from the header itself
  {
    std::ifstream header(RESULT_CODE_HEADER);
    ASSERT_TRUE(header) << RESULT_CODE_HEADER;
    std::string name;
    int value = 0;
    for (std::string line; std::getline(header, line);) {
      if (HeaderEntry(line, &name, &value)) names[name] = value;
    }
  }
  // A header entry that the parser misses, or a name shared by two entries, makes the count differ
  // from RESULT_CODE_COUNT.
  ASSERT_EQ(names.size(), static_cast<size_t>(RESULT_CODE_COUNT));

  std::ifstream page(FUSEUPDATE_MAN_PAGE);
  ASSERT_TRUE(page) << FUSEUPDATE_MAN_PAGE;
  std::map<int, int> listed;  // code -> times listed
  std::string previous;
  // previous is set only after each pass, so in the body it holds the line before the current one.
  for (std::string line; std::getline(page, line); previous = line) {
    std::string name, text;
    int code = 0;
    if (!ManPageEntry(line, &name, &code, &text)) continue;
    SCOPED_TRACE(line);
    ASSERT_EQ(previous.compare(0, 3, ".B "), 0) << previous;
    // For example, ERR_TIMEOUT (-244) must be listed as status 12, because 256 - 244 = 12.
    EXPECT_EQ(std::atoi(previous.c_str() + 3), 256 + code);
    // operator[] yields 0 for a name that the header lacks, and no header value is 0, so an
    // unknown name fails.
    EXPECT_EQ(names[name], code) << "the header gives " << name << " another value";
    EXPECT_EQ(text, Text(static_cast<int16_t>(code)));
    ++listed[code];
  }
  // Every code in the range must be listed exactly once: a missing code reads 0 from the map, and
  // a duplicate reads 2.
  for (int value = RESULT_CODE_FIRST; value <= RESULT_CODE_LAST; ++value) {
    EXPECT_EQ(listed[value], 1) << "code " << value << " listed " << listed[value] << " times";
  }
}

}  // namespace
