// The text form of injected faults: "name[=value],name[=value],...".
#include <csignal>

#include "faults.h"
#include "number_text.h"
#include "protocol.h"

namespace sim {
namespace {

// The upper bound for occurrences and repeat counts, so they fit the uint64_t fields when cast.
constexpr int64_t kMaxCount = INT64_MAX;

// Reads one fault's value fields; each failure leaves a message in `error`.
class Fields {
 public:
  // An empty value yields no fields at all, so a fault written as a bare name counts as having
  // zero values.
  Fields(const std::string& item, const std::string& value, std::string* error)
      : item_(item), parts_(value.empty() ? std::vector<std::string>() : Split(value, ':')),
        error_(error) {}

  size_t size() const { return parts_.size(); }
  const std::string& item() const { return item_; }

  // Leaves `message` as the error; false.
  bool Fail(const std::string& message) {
    *error_ = message;
    return false;
  }

  // Callers check the count before reading any field, because Number and the helpers built on it
  // index `parts_` without bounds checks. For example, Count(1, 3) fails with "takes 1 to 3
  // value(s)".
  bool Count(size_t minimum, size_t maximum) {
    if (parts_.size() >= minimum && parts_.size() <= maximum) return true;
    *error_ = "fault \"" + item_ + "\" takes " +
              (minimum == maximum ? std::to_string(minimum)
                                  : std::to_string(minimum) + " to " + std::to_string(maximum)) +
              " value(s)";
    return false;
  }

  bool Number(size_t index, int64_t minimum, int64_t maximum, int64_t* value) {
    if (ParseInteger(parts_[index], minimum, maximum, value)) return true;
    *error_ = "malformed number \"" + parts_[index] + "\" in fault \"" + item_ + "\" (expected " +
              std::to_string(minimum) + " to " + std::to_string(maximum) + ")";
    return false;
  }

  // A number within [minimum, maximum], or "forever", which stands for `forever`.
  template <typename Integer>
  bool NumberOrForever(size_t index, int64_t minimum, int64_t maximum, Integer forever,
                       Integer* value) {
    // "forever" is tested before the numeric parse, so it never reaches the range check.
    if (parts_[index] == "forever") {
      *value = forever;
      return true;
    }
    int64_t number;
    if (!Number(index, minimum, maximum, &number)) return false;
    *value = static_cast<Integer>(number);
    return true;
  }

  // A poll count, or "forever".
  bool Polls(size_t index, uint32_t* polls) {
    // The written range ends at kForever - 1, so only the word "forever" produces the marker.
    return NumberOrForever(index, 0, kForever - 1, kForever, polls);
  }

  // A signal: TERM, INT, HUP, QUIT or PIPE, with or without SIG, or its number.
  bool Signal(size_t index, int* signal) {
    static const struct {
      const char* name;
      int number;
    } kSignals[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT},
                    {"PIPE", SIGPIPE}};
    // The leading "SIG" is optional and names are case-sensitive. Anything else must be a number
    // from 1 to 64, and on failure the generic number message is replaced by the signal message.
    std::string name = parts_[index];
    if (name.compare(0, 3, "SIG") == 0) name = name.substr(3);
    for (const auto& known : kSignals) {
      if (name == known.name) {
        *signal = known.number;
        return true;
      }
    }
    int64_t value;
    if (!Number(index, 1, 64, &value)) {
      *error_ = "unknown signal \"" + parts_[index] + "\" in fault \"" + item_ +
                "\" (TERM, INT, HUP, QUIT, PIPE or a number)";
      return false;
    }
    *signal = static_cast<int>(value);
    return true;
  }

  // An opcode and its occurrence, OP:K, in fields `index` and `index + 1`.
  bool OpcodeAndOccurrence(size_t index, int* opcode, uint64_t* occurrence) {
    int64_t op, k;
    // The opcode is a byte from 0 to 0xFF. The occurrence counts from 1, so the first execution of
    // that opcode is K = 1.
    if (!Number(index, 0, 0xFF, &op) || !Number(index + 1, 1, kMaxCount, &k)) return false;
    *opcode = static_cast<int>(op);
    *occurrence = static_cast<uint64_t>(k);
    return true;
  }

  // A repeat count for transfer failures, or "forever" (0).
  bool Repeat(size_t index, uint64_t* count) {
    // 0 is the forever marker, which is why a written repeat count must be at least 1.
    return NumberOrForever(index, 1, kMaxCount, uint64_t{0}, count);
  }

 private:
  std::string item_;
  std::vector<std::string> parts_;
  std::string* error_;
};

// An optional CODE[:COUNT] of a transfer failure, from field `index` on.
bool CodeAndCount(Fields& fields, size_t index, TransferFault* fault) {
  // The code must be negative, like an errno value. "fail-transfer=5:-5:2" gives occurrence 5,
  // code -5 and count 2, while "fail-transfer=5" keeps TransferFault's own code and count.
  if (fields.size() > index) {
    int64_t code;
    if (!fields.Number(index, INT32_MIN, -1, &code)) return false;
    fault->code = static_cast<int>(code);
  }
  return fields.size() <= index + 1 || fields.Repeat(index + 1, &fault->count);
}

// An optional OP:K after the first `first` fields of a status fault with `bits`.
bool StatusFrom(Fields& fields, size_t first, uint32_t bits, Faults* faults) {
  // Zero extra fields leave the fault with StatusFault's default opcode and occurrence. Exactly
  // one extra field is rejected. "status=64:3:2" gives bits 64 on the second execution of opcode
  // 3.
  StatusFault fault;
  fault.bits = bits;
  if (fields.size() == first + 1) {
    return fields.Fail("fault \"" + fields.item() +
                       "\" needs an opcode and an occurrence, or neither");
  }
  if (fields.size() == first + 2 &&
      !fields.OpcodeAndOccurrence(first, &fault.opcode, &fault.occurrence)) {
    return false;
  }
  faults->status.push_back(fault);
  return true;
}

// A fault without a value.
bool NoValue(Fields& fields, bool* flag) {
  // Accepts only the bare name. "corrupt-usercode=1" is rejected by the count check.
  if (!fields.Count(0, 0)) return false;
  *flag = true;
  return true;
}

// One entry per fault name: its value form and what it adds.
struct FaultKind {
  const char* name;
  bool (*parse)(Fields& fields, Faults* faults);
};

// A linear table keyed by the name before '='. Each parser checks its field count before reading
// fields. FaultNames lists these entries in this order, so a new fault needs only an entry here.
const FaultKind kFaultKinds[] = {
    {"fail-transfer",  // N[:CODE[:COUNT]]
     [](Fields& fields, Faults* faults) {
       TransferFault fault;
       int64_t n;
       if (!fields.Count(1, 3) || !fields.Number(0, 1, kMaxCount, &n)) return false;
       fault.occurrence = static_cast<uint64_t>(n);
       if (!CodeAndCount(fields, 1, &fault)) return false;
       faults->transfers.push_back(fault);
       return true;
     }},
    {"fail-opcode",  // OP:K[:CODE[:COUNT]]
     [](Fields& fields, Faults* faults) {
       TransferFault fault;
       if (!fields.Count(2, 4) ||
           !fields.OpcodeAndOccurrence(0, &fault.opcode, &fault.occurrence) ||
           !CodeAndCount(fields, 2, &fault)) {
         return false;
       }
       faults->transfers.push_back(fault);
       return true;
     }},
    {"busy-at-start",  // POLLS|forever
     [](Fields& fields, Faults* faults) {
       BusyFault fault;
       if (!fields.Count(1, 1) || !fields.Polls(0, &fault.polls)) return false;
       faults->busy.push_back(fault);
       return true;
     }},
    {"busy-after",  // OP:K:POLLS|forever
     [](Fields& fields, Faults* faults) {
       BusyFault fault;
       if (!fields.Count(3, 3) ||
           !fields.OpcodeAndOccurrence(0, &fault.opcode, &fault.occurrence) ||
           !fields.Polls(2, &fault.polls)) {
         return false;
       }
       faults->busy.push_back(fault);
       return true;
     }},
    {"status",  // BITS[:OP:K]
     [](Fields& fields, Faults* faults) {
       int64_t bits;
       // Bits must be non-zero. A value of 0 is rejected here rather than adding a fault that
       // changes nothing.
       return fields.Count(1, 3) && fields.Number(0, 1, UINT32_MAX, &bits) &&
              StatusFrom(fields, 1, static_cast<uint32_t>(bits), faults);
     }},
    {"status-fail",  // [OP:K]
     [](Fields& fields, Faults* faults) {
       return fields.Count(0, 2) && StatusFrom(fields, 0, status::kFail, faults);
     }},
    {"status-busy",  // [OP:K]
     [](Fields& fields, Faults* faults) {
       return fields.Count(0, 2) && StatusFrom(fields, 0, status::kBusy, faults);
     }},
    {"corrupt-cf",  // ROW
     [](Fields& fields, Faults* faults) {
       int64_t row;
       // Rows are checked against the CF row range here, and against the UFM range in the next
       // entry.
       if (!fields.Count(1, 1) || !fields.Number(0, 0, kCfRowCount - 1, &row)) return false;
       faults->corrupt_cf_rows.push_back(static_cast<int>(row));
       return true;
     }},
    {"corrupt-ufm",  // ROW
     [](Fields& fields, Faults* faults) {
       int64_t row;
       if (!fields.Count(1, 1) || !fields.Number(0, 0, kUfmRowCount - 1, &row)) return false;
       faults->corrupt_ufm_rows.push_back(static_cast<int>(row));
       return true;
     }},
    {"corrupt-read",  // K
     [](Fields& fields, Faults* faults) {
       int64_t k;
       if (!fields.Count(1, 1) || !fields.Number(0, 1, INT64_MAX, &k)) return false;
       faults->corrupt_reads.push_back(static_cast<uint64_t>(k));
       return true;
     }},
    {"corrupt-usercode",
     [](Fields& fields, Faults* faults) { return NoValue(fields, &faults->corrupt_usercode); }},
    {"refresh-from",  // K
     [](Fields& fields, Faults* faults) {
       int64_t k;
       if (!fields.Count(1, 1) || !fields.Number(0, 1, UINT32_MAX, &k)) return false;
       // "refresh-from" and "refresh-never" set the same field, so whichever comes later in the
       // text wins. 0 stands for never.
       faults->refresh_succeeds_from = static_cast<uint32_t>(k);
       return true;
     }},
    {"refresh-never",
     [](Fields& fields, Faults* faults) {
       if (!fields.Count(0, 0)) return false;
       faults->refresh_succeeds_from = 0;
       return true;
     }},
    {"done-never",
     [](Fields& fields, Faults* faults) { return NoValue(fields, &faults->done_never_asserts); }},
    {"signal",  // OP:K:SIG
     [](Fields& fields, Faults* faults) {
       SignalFault fault;
       if (!fields.Count(3, 3) ||
           !fields.OpcodeAndOccurrence(0, &fault.opcode, &fault.occurrence) ||
           !fields.Signal(2, &fault.signal)) {
         return false;
       }
       faults->signals.push_back(fault);
       return true;
     }},
};

}  // namespace

bool ParseFaults(const std::string& text, Faults* faults, std::string* error) {
  // All items are parsed into a copy, so on any error `*faults` keeps what it had. Items are
  // comma-separated and trimmed, and empty items such as a trailing comma are skipped. "name="
  // with nothing after it is an error, while a bare "name" is not.
  Faults parsed = *faults;
  for (const std::string& raw : Split(text, ',')) {
    const std::string item = Trim(raw);
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    const std::string name = Trim(item.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : Trim(item.substr(equals + 1));
    if (equals != std::string::npos && value.empty()) {
      *error = "fault \"" + item + "\" has an empty value";
      return false;
    }
    const FaultKind* kind = nullptr;
    for (const FaultKind& known : kFaultKinds) {
      if (name == known.name) kind = &known;
    }
    if (kind == nullptr) {
      *error = "unknown fault name \"" + name + "\"";
      return false;
    }
    // Fields writes its messages straight into `error`, so a parser's false already carries the
    // reason.
    Fields fields(item, value, error);
    if (!kind->parse(fields, &parsed)) return false;
  }
  *faults = std::move(parsed);
  return true;
}

std::vector<std::string> FaultNames() {
  // Gives the recognised names in table order, for listing them elsewhere.
  std::vector<std::string> names;
  for (const FaultKind& kind : kFaultKinds) names.push_back(kind.name);
  return names;
}

}  // namespace sim
