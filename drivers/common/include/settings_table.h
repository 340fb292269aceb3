#pragma once

#include <functional>
#include <map>
#include <span>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tovak::device {

// When a change of a setting reaches the device.
enum class SettingApply {
  Live,         // at once, also while the device runs
  WhenStopped,  // refused while the device runs (it shapes what start() builds)
};

// The accepted form of one setting's text, shared by every driver so that the
// XML attribute, the record field and updateParams refuse a value in the same
// words: "<owner>: setting <name> = '<value>' is not valid (accepted: <form>)".
std::string formatNumber(double v);  // shortest text that reads back as v
[[noreturn]] void refuseSetting(const std::string& owner, const std::string& name, const std::string& value,
                                const std::string& accepted);
[[noreturn]] void refuseUnknownSetting(const std::string& owner, const std::string& name,
                                       const std::vector<std::string>& accepted);
[[noreturn]] void refuseWhileRunning(const std::string& owner, const std::string& name);

// Whole-text parses; nullopt-like failure is reported by returning false.
bool parseDouble(const std::string& text, double* out);
bool parseInteger(const std::string& text, long long* out);

// One row of a driver's settings, written with designated initialisers:
//   {.name = "rate_hz", .field = &S::rate_hz, .min = 200, .max = 1000}
// the name clients use, the member of the driver's settings struct it lands
// in, the accepted values, and when it applies. A text setting accepts any of
// `choices` (when given), else what `accepts` says yes to, described by
// `expected`.
//
// A driver keeps its rows in a named array (or a vector it pushes rows onto)
// and builds the table from that: g++ 12 stops with an internal error
// (nothrow_spec_p) on a braced list of these rows passed as a temporary,
// because of the default member initialisers of the class-type members.
template <class S>
struct SettingSpec {
  using Field = std::variant<double S::*, int S::*, bool S::*, std::string S::*>;

  std::string name;
  Field field;
  double min = 0;
  double max = 0;
  SettingApply apply = SettingApply::Live;
  std::vector<std::string> choices = {};
  std::string expected = {};
  std::function<bool(const std::string&)> accepts = {};
};

template <class S>
class SettingsTable {
 public:
  explicit SettingsTable(std::span<const SettingSpec<S>> rows) : rows_(rows.begin(), rows.end()) {}
  explicit SettingsTable(std::vector<SettingSpec<S>> rows) : rows_(std::move(rows)) {}

  const SettingSpec<S>* find(const std::string& name) const {
    for (const auto& r : rows_)
      if (r.name == name) return &r;
    return nullptr;
  }

  bool has(const std::string& name) const { return find(name) != nullptr; }

  // Refuses a name that is neither a row nor one of `also` (the parameters a
  // driver handles itself, such as "fault"), listing them all.
  void requireKnown(const std::string& owner, const std::string& name, const std::vector<std::string>& also) const {
    if (has(name)) return;
    for (const auto& a : also)
      if (a == name) return;
    auto accepted = names();
    accepted.insert(accepted.end(), also.begin(), also.end());
    refuseUnknownSetting(owner, name, accepted);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : rows_) out.push_back(r.name);
    return out;
  }

  // The accepted form of a row as the refusal shows it.
  static std::string accepted(const SettingSpec<S>& r) {
    return std::visit(
        [&](auto member) -> std::string {
          using M = std::remove_cvref_t<decltype(std::declval<S&>().*member)>;
          if constexpr (std::is_same_v<M, double>) {
            return "a number from " + formatNumber(r.min) + " to " + formatNumber(r.max);
          } else if constexpr (std::is_same_v<M, int>) {
            return "an integer from " + formatNumber(r.min) + " to " + formatNumber(r.max);
          } else if constexpr (std::is_same_v<M, bool>) {
            return "true or false";
          } else {
            if (r.choices.empty()) return r.expected;
            std::string s = "one of ";
            for (size_t i = 0; i < r.choices.size(); ++i) s += (i ? ", " : "") + r.choices[i];
            return s;
          }
        },
        r.field);
  }

  // Applies name = text to `s`, or throws std::invalid_argument in the shared
  // wording; `s` is untouched on a refusal. `running` refuses WhenStopped rows.
  void set(const std::string& owner, S& s, const std::string& name, const std::string& text,
           bool running = false) const {
    const SettingSpec<S>* r = find(name);
    if (r == nullptr) refuseUnknownSetting(owner, name, names());
    if (running && r->apply == SettingApply::WhenStopped) refuseWhileRunning(owner, name);
    std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<M, double>) {
            double v = 0;
            if (!parseDouble(text, &v) || v < r->min || v > r->max) refuseSetting(owner, name, text, accepted(*r));
            s.*member = v;
          } else if constexpr (std::is_same_v<M, int>) {
            long long v = 0;
            if (!parseInteger(text, &v) || v < r->min || v > r->max) refuseSetting(owner, name, text, accepted(*r));
            s.*member = static_cast<int>(v);
          } else if constexpr (std::is_same_v<M, bool>) {
            if (text == "true" || text == "1") {
              s.*member = true;
            } else if (text == "false" || text == "0") {
              s.*member = false;
            } else {
              refuseSetting(owner, name, text, accepted(*r));
            }
          } else {
            bool ok = false;
            if (!r->choices.empty()) {
              for (const auto& c : r->choices) ok = ok || c == text;
            } else {
              ok = r->accepts ? r->accepts(text) : true;
            }
            if (!ok) refuseSetting(owner, name, text, accepted(*r));
            s.*member = text;
          }
        },
        r->field);
  }

  // `current` with name = text applied, for a driver that publishes the
  // result under its own lock (and may compare it with what it had).
  S updated(const std::string& owner, const S& current, const std::string& name, const std::string& text,
            bool running = false) const {
    S next = current;
    set(owner, next, name, text, running);
    return next;
  }

  // A number from a configuration record: checked like the text form, shown
  // in the refusal as the shortest text that reads back as the value.
  void setNumber(const std::string& owner, S& s, const std::string& name, double value) const {
    set(owner, s, name, formatNumber(value));
  }

  // Every attribute of a device element that names a row. Attributes in
  // `ignored` (id, type, ...) belong to someone else; any other one is refused
  // as an unknown setting.
  void readAttributes(const std::string& owner, S& s, const std::map<std::string, std::string>& attrs,
                      const std::vector<std::string>& ignored) const {
    for (const auto& [name, text] : attrs) {
      bool skip = false;
      for (const auto& i : ignored) skip = skip || i == name;
      if (!skip) set(owner, s, name, text);
    }
  }

  // Every attribute of a device element that names a row, in row order. The
  // element's other attributes (id, or what another reader of the same
  // element takes) are left alone.
  template <class Attributes>
  void readRowAttributes(const std::string& owner, S& s, const Attributes& attrs) const {
    for (const auto& r : rows_) {
      const auto it = attrs.find(r.name);
      if (it != attrs.end()) set(owner, s, r.name, it->second);
    }
  }

  // The present value of a row as text (for getters and logs).
  std::string get(const S& s, const std::string& name) const {
    const SettingSpec<S>* r = find(name);
    if (r == nullptr) return {};
    return std::visit(
        [&](auto member) -> std::string {
          using M = std::remove_cvref_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<M, bool>) {
            return s.*member ? "true" : "false";
          } else if constexpr (std::is_same_v<M, std::string>) {
            return s.*member;
          } else {
            return formatNumber(static_cast<double>(s.*member));
          }
        },
        r->field);
  }

  const std::vector<SettingSpec<S>>& rows() const { return rows_; }

 private:
  std::vector<SettingSpec<S>> rows_;
};

}  // namespace tovak::device
