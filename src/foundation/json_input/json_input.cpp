#include "foundation/json_input/json_input.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumora::foundation::json_input {
namespace {

// Builds the document like nlohmann's own DOM parser and stops the parse at
// the first array or object that would open past the limit.
template <typename Json>
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedSax(Json& root, std::size_t max_depth)
      : Base(root, /*allow_exceptions_=*/false), max_depth_(max_depth) {}

  bool start_object(std::size_t elements) {
    if (++depth_ > max_depth_) return TooDeep();
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    if (++depth_ > max_depth_) return TooDeep();
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& /*ex*/) {
    if (!too_deep_ && !syntax_position_) syntax_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t syntax_position() const { return syntax_position_; }

 private:
  bool TooDeep() {
    too_deep_ = true;
    return false;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t syntax_position_ = 0;
};

template <typename Json>
Result<Json> ParseAs(std::string_view text, std::size_t max_depth, bool whole = true) {
  Json root;
  BoundedSax<Json> sax(root, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/whole, /*ignore_comments=*/false);
  if (sax.too_deep()) {
    // The partial document is dropped here; the depth limit keeps its
    // destruction shallow.
    return Fail(std::string(kErrTooDeep));
  }
  if (!ok || sax.is_errored()) {
    return Fail(fmt::format("{} at byte {}", kErrSyntax, sax.syntax_position()));
  }
  return root;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, std::size_t max_depth) {
  return ParseAs<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::size_t max_depth) {
  return ParseAs<nlohmann::ordered_json>(text, max_depth);
}

Result<nlohmann::json> ParseFirst(std::string_view text, std::size_t max_depth) {
  return ParseAs<nlohmann::json>(text, max_depth, /*whole=*/false);
}

}  // namespace lumora::foundation::json_input
