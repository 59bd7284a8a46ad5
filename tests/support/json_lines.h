// A small, strict JSON reader for the tests of programs that print one JSON object per line:
// objects (no duplicate names), arrays, strings (escapes \" \\ \/ \b \f \n \r \t and \uXXXX,
// surrogates only as a pair; the text well-formed UTF-8, as RFC 8259 requires), integers, true,
// false and null. Anything else fails, trailing text included. Strings come back as UTF-8.
#ifndef FUSEKIT_TEST_JSON_LINES_H
#define FUSEKIT_TEST_JSON_LINES_H

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace json_lines {

// One parsed JSON value: kind says which field holds it, and fields not used by that kind keep
// their defaults, so false is a kBool whose boolean simply stays false.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::map<std::string, Value> members;
  // Array elements in text order; members above are kept sorted by name by std::map, not in text
  // order.
  std::vector<Value> items;

  bool Has(const std::string& name) const { return members.count(name) != 0; }
  // Throws std::out_of_range for an absent name, so a test checks Has first when a member is
  // optional.
  const Value& operator[](const std::string& name) const { return members.at(name); }
};

// A recursive-descent reader with at_ as its single cursor, which every step advances. It holds a
// reference to the text, so that string must outlive the Parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // The one value of the whole text; false on any error.
  bool ParseAll(Value* p_value) {
    // One value followed only by whitespace: for "1 2" the value ends before the "2", at_ stops
    // there, and the parse fails.
    if (!ParseValue(p_value)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Consumes `word` only when the text at at_ starts with it; on a miss at_ is unchanged, so the
  // next literal can be tried.
  bool Literal(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  // The well-formed UTF-8 character at at_ (1 to 4 bytes), appended; false when it is not one.
  bool TakeUtf8(std::string* p_text) {
    // A byte past the end reads as 0, which no range below accepts, so a sequence cut short by the
    // end of the text fails.
    const auto byte = [this](size_t i) {
      return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
    };
    const unsigned char lead = byte(at_);
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Leads 0x80 to 0xC1 are refused: continuation bytes, and the two leads that could only begin
    // overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second-byte range refuses overlong three-byte forms after 0xE0 and encoded
      // surrogates U+D800 to U+DFFF after 0xED.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After 0xF0 the range refuses overlong four-byte forms, and after 0xF4 it stops at
      // U+10FFFF; leads above 0xF4 fall through to the refusal.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (byte(at_ + 1) < low || byte(at_ + 1) > high) return false;
    for (int i = 2; i < length; ++i) {
      if (byte(at_ + i) < 0x80 || byte(at_ + i) > 0xBF) return false;
    }
    p_text->append(text_, at_, static_cast<size_t>(length));
    at_ += static_cast<size_t>(length);
    return true;
  }
  // Four hex digits after "\u".
  bool TakeHex4(long* p_code) {
    // With fewer than four characters left this fails before reading any, and at_ moves only once
    // all four are hex digits.
    if (at_ + 4 > text_.size()) return false;
    *p_code = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *p_code = *p_code * 16 + digit;
    }
    at_ += 4;
    return true;
  }
  // Takes a code point no higher than 0x10FFFF, which ParseString ensures; a surrogate pair
  // arrives here already combined.
  static void AppendUtf8(long code, std::string* p_text) {
    if (code < 0x80) {
      *p_text += static_cast<char>(code);
    } else if (code < 0x800) {
      *p_text += static_cast<char>(0xC0 | (code >> 6));
      *p_text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *p_text += static_cast<char>(0xE0 | (code >> 12));
      *p_text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *p_text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *p_text += static_cast<char>(0xF0 | (code >> 18));
      *p_text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *p_text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *p_text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool ParseString(std::string* p_text) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Non-ASCII bytes are copied whole by TakeUtf8, which advances at_ itself, hence the
      // continue before the ++at_ below.
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!TakeUtf8(p_text)) return false;
        continue;
      }
      ++at_;
      if (c == '"') return true;
      // Raw control characters, tab and line feed included, must be escaped inside a string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *p_text += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      const std::string simple = "\"\\/bfnrt";
      // Each escape letter maps to the character at the same index here: "n", at index 5, gives a
      // line feed.
      const std::string meant = "\"\\/\b\f\n\r\t";
      long code = 0;
      if (simple.find(e) != std::string::npos) {
        *p_text += meant[simple.find(e)];
      } else if (e == 'u' && TakeHex4(&code)) {
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
          long low = 0;
          if (text_.compare(at_, 2, "\\u") != 0) return false;
          at_ += 2;
          if (!TakeHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(code, p_text);
      } else {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool ParseValue(Value* p_value) {
    SkipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      p_value->kind = Value::Kind::kObject;
      ++at_;
      SkipSpace();
      // An empty object ends here. Otherwise each pass reads one name and value, then needs a
      // comma or the closing brace, so a trailing comma fails when ParseString finds no quote.
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        SkipSpace();
        std::string name;
        if (!ParseString(&name)) return false;
        SkipSpace();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        // Checked before members[name] inserts the entry, so ParseValue always fills a fresh kNull
        // member.
        if (p_value->members.count(name) != 0) return false;  // no duplicate names
        if (!ParseValue(&p_value->members[name])) return false;
        SkipSpace();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == '}') return ++at_, true;
        if (text_[at_++] != ',') return false;
      }
    }
    if (c == '[') {
      p_value->kind = Value::Kind::kArray;
      ++at_;
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        // The element is appended first so that it is parsed in place; if it fails, the whole
        // parse fails.
        p_value->items.emplace_back();
        if (!ParseValue(&p_value->items.back())) return false;
        SkipSpace();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ']') return ++at_, true;
        if (text_[at_++] != ',') return false;
      }
    }
    if (c == '"') {
      p_value->kind = Value::Kind::kString;
      return ParseString(&p_value->text);
    }
    if (Literal("true")) return p_value->kind = Value::Kind::kBool, p_value->boolean = true, true;
    if (Literal("false")) return p_value->kind = Value::Kind::kBool, true;
    if (Literal("null")) return p_value->kind = Value::Kind::kNull, true;
    const size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    // A leading zero ends the integer: "012" reads as 0, and the leftover "12" then fails the
    // enclosing parse. No fraction or exponent is read, so "1.5" fails the same way.
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    p_value->kind = Value::Kind::kNumber;
    // strtod sees only the sign and digits taken above; a double holds every integer up to 2^53
    // exactly.
    p_value->number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Each line of `text` as one JSON value; false (with the line in *p_bad_line) when one is not.
inline bool ParseLines(const std::string& text, std::vector<Value>* p_values,
                       std::string* p_bad_line) {
  // getline splits on line feeds. A carriage return at a line's end is whitespace to SkipSpace,
  // and a final line feed adds no empty line, but an empty line within the text fails.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Value value;
    if (!Parser(line).ParseAll(&value)) {
      *p_bad_line = line;
      // Values from the lines before the bad one stay in p_values.
      return false;
    }
    p_values->push_back(std::move(value));
  }
  return true;
}

}  // namespace json_lines

#endif
