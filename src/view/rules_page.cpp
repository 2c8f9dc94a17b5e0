// The channel rules, formatted.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_rules_page(const ui::Palette& p, const std::string& rules) {
  return ui::text(rules).size(14).color(p.text);
}

}  // namespace pilsar::view
