// A small, strict JSON reader for the tests of programs that print one JSON object per line:
// objects (no duplicate names), arrays, strings (escapes \" \\ \/ \b \f \n \r \t and \uXXXX
// below 0x80), integers, true, false and null. Anything else fails, trailing text included.
#ifndef FUSEKIT_TEST_JSON_LINES_H
#define FUSEKIT_TEST_JSON_LINES_H

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace json_lines {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::map<std::string, Value> members;
  std::vector<Value> items;

  bool Has(const std::string& name) const { return members.count(name) != 0; }
  const Value& operator[](const std::string& name) const { return members.at(name); }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // The one value of the whole text; false on any error.
  bool ParseAll(Value* p_value) {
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
  bool Literal(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool ParseString(std::string* p_text) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *p_text += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (simple.find(e) != std::string::npos) {
        *p_text += meant[simple.find(e)];
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        const long code = std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16);
        if (code >= 0x80) return false;
        *p_text += static_cast<char>(code);
        at_ += 4;
      } else {
        return false;
      }
    }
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
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        SkipSpace();
        std::string name;
        if (!ParseString(&name)) return false;
        SkipSpace();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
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
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    }
    p_value->kind = Value::Kind::kNumber;
    p_value->number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Each line of `text` as one JSON value; false (with the line in *p_bad_line) when one is not.
inline bool ParseLines(const std::string& text, std::vector<Value>* p_values,
                       std::string* p_bad_line) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Value value;
    if (!Parser(line).ParseAll(&value)) {
      *p_bad_line = line;
      return false;
    }
    p_values->push_back(std::move(value));
  }
  return true;
}

}  // namespace json_lines

#endif
