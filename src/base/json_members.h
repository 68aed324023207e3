// Reading the small JSON objects of our file and seed formats into text fields, with the lenient
// member matching those formats promise their writers: names compared without regard to letter
// case, unknown members ignored, null meaning "not given". Header-only so that base itself needs
// no JSON library; the formats that include it link nlohmann's.
//
// The document is read as a stream of events rather than as a tree because a tree keeps neither
// the order of the members nor repeated names, and both decide which of several matching members
// wins (the last one in the document, as with Go's encoding/json).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/utf8.h"

namespace talvex::base {

// One text field of the record being read, found under the member named `name` (lower case).
struct JsonTextMember {
  std::string_view name;
  std::string* value;
};

namespace json_members_detail {

// Whether `key` equals the lower-case ASCII `name` under Unicode simple case folding. Besides
// ASCII case only two characters fold onto ASCII letters: U+017F (long s) and U+212A (Kelvin).
inline bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const DecodedRune r = decodeRune(key.substr(i));
    char32_t c = r.rune;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c != char32_t(static_cast<unsigned char>(want))) return false;
    i += r.size;
  }
  return i == key.size();
}

// The library's own message for reading a value of type `actual` as `Wanted`.
template <typename Wanted>
std::string typeMismatch(nlohmann::json::value_t actual) {
  try {
    (void)nlohmann::json(actual).get<Wanted>();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "type mismatch";
}

class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(std::span<const JsonTextMember> members) : members_(members) {}

  bool null() override { return value(nlohmann::json::value_t::null, nullptr); }
  bool boolean(bool) override { return value(nlohmann::json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t) override { return value(nlohmann::json::value_t::number_integer, nullptr); }
  bool number_unsigned(number_unsigned_t) override {
    return value(nlohmann::json::value_t::number_unsigned, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    return value(nlohmann::json::value_t::number_float, nullptr);
  }
  bool string(string_t& text) override { return value(nlohmann::json::value_t::string, &text); }
  bool binary(binary_t&) override { return value(nlohmann::json::value_t::binary, nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    value(nlohmann::json::value_t::object, nullptr);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(nlohmann::json::value_t::array, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& name) override {
    pending_ = nullptr;
    if (depth_ != 1 || !topIsObject_) return true;
    for (const JsonTextMember& member : members_) {
      if (foldEquals(name, member.name)) pending_ = member.value;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError_ = e.what();
    return false;
  }

  // A syntax error anywhere outranks a type error, which is reported only for a well-formed
  // document; of several type errors the first counts.
  Result<void> result() const {
    if (!syntaxError_.empty()) return fail(syntaxError_);
    if (!typeError_.empty()) return fail(typeError_);
    return {};
  }

 private:
  bool value(nlohmann::json::value_t type, std::string* text) {
    if (depth_ == 0) {
      if (type != nlohmann::json::value_t::object && type != nlohmann::json::value_t::null) {
        noteTypeError(typeMismatch<nlohmann::json::object_t>(type));
      }
      return true;
    }
    std::string* field = depth_ == 1 ? pending_ : nullptr;
    pending_ = nullptr;
    if (field == nullptr || type == nlohmann::json::value_t::null) return true;
    if (text != nullptr) {
      *field = std::move(*text);
    } else {
      noteTypeError(typeMismatch<std::string>(type));
    }
    return true;
  }

  void noteTypeError(std::string message) {
    if (typeError_.empty()) typeError_ = std::move(message);
  }

  std::span<const JsonTextMember> members_;
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string* pending_ = nullptr;  // the field named by the last key of the top-level object
  std::string syntaxError_;
  std::string typeError_;
};

}  // namespace json_members_detail

// Reads `document`, which must be a JSON object or null, into the given fields: each member whose
// name matches a field's name (ignoring letter case) must be a string or null; a string replaces
// the field's value, null leaves it. Members of other names are ignored whatever their value.
// The error's message is the JSON library's.
inline Result<void> readJsonTextMembers(std::string_view document, std::span<const JsonTextMember> members) {
  json_members_detail::Reader reader(members);
  nlohmann::json::sax_parse(document.begin(), document.end(), &reader);
  return reader.result();
}

}  // namespace talvex::base
