/*
 * Implements the Element handle's constructors, its setters and the builder functions. Each
 * Element holds a shared pointer to one Node, so copies of an element share that node and a setter
 * called through one copy is seen through all of them. Setters write one node field and return the
 * element, so calls chain in a single expression and a later call overwrites an earlier one.
 * Builders create a node of the right kind, move children or data into it, and set defaults such
 * as Fill sizes or padding. The width and height setters also record that a size was given, which
 * center() reads.
 */
#include "ui/element.hpp"

namespace pilsar::ui {

// A default element is a Space node left at Shrink in both directions, so it takes no room unless
// it is sized.
Element::Element() : node_(std::make_shared<Node>(Kind::Space)) {}
Element::Element(Kind kind) : node_(std::make_shared<Node>(kind)) {}

// Expands to a setter that moves its argument into one node field and returns *this; width and
// height are written by hand because they must also set a flag.
#define PILSAR_SETTER(name, type, field) \
  Element& Element::name(type v) {       \
    node_->field = std::move(v);         \
    return *this;                        \
  }

// Marks the width as chosen, so center() keeps it; per the header, containers without the flag
// follow their content instead.
Element& Element::width(Length l) {
  node_->width = l;
  node_->width_set = true;
  return *this;
}
Element& Element::height(Length l) {
  node_->height = l;
  node_->height_set = true;
  return *this;
}
PILSAR_SETTER(max_width, float, max_width)
PILSAR_SETTER(max_height, float, max_height)
PILSAR_SETTER(padding, Padding, padding)
PILSAR_SETTER(spacing, float, spacing)
PILSAR_SETTER(align_x, Align, align_x)
PILSAR_SETTER(align_y, Align, align_y)
PILSAR_SETTER(id, std::string, id)
PILSAR_SETTER(theme, std::shared_ptr<const Theme>, theme)
PILSAR_SETTER(size, float, size)
PILSAR_SETTER(font, Font, font)
PILSAR_SETTER(color, Color, color)
PILSAR_SETTER(line_height, float, line_height)
PILSAR_SETTER(wrap, bool, wrap)
PILSAR_SETTER(text_align, Align, text_align)
PILSAR_SETTER(exact, bool, exact)
PILSAR_SETTER(style, ContainerStyle, container_style)
PILSAR_SETTER(clip, bool, clip)
PILSAR_SETTER(on_press_maybe, std::optional<Msg>, on_press)
PILSAR_SETTER(button_style, ButtonStyle, button_style)
PILSAR_SETTER(cursor, Cursor, cursor)
PILSAR_SETTER(on_input, std::function<Msg(const std::string&)>, on_input)
PILSAR_SETTER(password, bool, password)
PILSAR_SETTER(input_style, InputStyle, input_style)
PILSAR_SETTER(on_select, std::function<Msg(std::size_t)>, on_select)
PILSAR_SETTER(placeholder, std::string, placeholder)
PILSAR_SETTER(menu_look, MenuLook, menu_look)
PILSAR_SETTER(on_change, std::function<Msg(double)>, on_change)
PILSAR_SETTER(step, double, step)
PILSAR_SETTER(slider_style, SliderStyle, slider_style)
PILSAR_SETTER(on_toggle, std::function<Msg(bool)>, on_toggle)
PILSAR_SETTER(label, std::string, label)
PILSAR_SETTER(toggler_style, TogglerStyle, toggler_style)
PILSAR_SETTER(fit, Fit, fit)
PILSAR_SETTER(radius, float, radius)
PILSAR_SETTER(on_scroll, std::function<Msg(const Viewport&)>, on_scroll)
PILSAR_SETTER(anchor_end, bool, anchor_end)
PILSAR_SETTER(scroll_style, ScrollStyle, scroll_style)
PILSAR_SETTER(estimated_height, float, estimated_height)
PILSAR_SETTER(direction, Direction, direction)
PILSAR_SETTER(scrollbar_width, float, scrollbar_width)
PILSAR_SETTER(gap, float, gap)
#undef PILSAR_SETTER

#define PILSAR_MSG_SETTER(name, field) \
  Element& Element::name(Msg m) {      \
    node_->field = std::move(m);       \
    return *this;                      \
  }
PILSAR_MSG_SETTER(on_press, on_press)
PILSAR_MSG_SETTER(on_right_press, on_right_press)
PILSAR_MSG_SETTER(on_enter, on_enter)
PILSAR_MSG_SETTER(on_exit, on_exit)
PILSAR_MSG_SETTER(on_submit, on_submit)
PILSAR_MSG_SETTER(on_release, on_release)
#undef PILSAR_MSG_SETTER

Element& Element::center() {
  // Only an unsized direction becomes Fill: for text("x").width(Fixed(100)).center(), the width
  // stays 100 and the height fills.
  if (!node_->width_set) width(Fill);
  if (!node_->height_set) height(Fill);
  node_->align_x = Align::Center;
  node_->align_y = Align::Center;
  return *this;
}

// Wraps a fixed look as a style that returns that look for every Status, so the container looks
// the same whether idle, hovered or pressed.
Element& Element::style(ContainerLook look) {
  node_->container_style = [look = std::move(look)](Status) { return look; };
  return *this;
}

namespace {
// Shared by every builder that takes children: a new node of kind k with the children moved in and
// no other field changed.
Element with_children(Kind k, std::vector<Element> children) {
  Element e(k);
  e.node().children = std::move(children);
  return e;
}
}  // namespace

Element column(std::vector<Element> children) { return with_children(Kind::Column, std::move(children)); }
Element row(std::vector<Element> children) { return with_children(Kind::Row, std::move(children)); }
Element stack(std::vector<Element> layers) { return with_children(Kind::Stack, std::move(layers)); }
Element container(Element content) { return with_children(Kind::Container, {std::move(content)}); }
Element container() { return Element(Kind::Container); }
// Fills the height by default; a later height() call on the result replaces this, because setters
// run in order.
Element scrollable(Element content) {
  Element e = with_children(Kind::Scrollable, {std::move(content)});
  e.height(Fill);
  return e;
}
Element mouse_area(Element content) { return with_children(Kind::MouseArea, {std::move(content)}); }
// The order of the children matters: index 0 is the base and index 1 is the overlay.
Element hover(Element base, Element overlay) {
  return with_children(Kind::Hover, {std::move(base), std::move(overlay)});
}
Element wrap_row(std::vector<Element> children) { return with_children(Kind::WrapRow, std::move(children)); }
Element tooltip(Element content, Element bubble) {
  return with_children(Kind::Tooltip, {std::move(content), std::move(bubble)});
}

// Assigns the node's fields directly instead of calling the setters, so width_set and height_set
// stay false.
Element space(Length w, Length h) {
  Element e(Kind::Space);
  e.node().width = w;
  e.node().height = h;
  return e;
}
Element horizontal_space() { return space(Fill, Shrink); }
Element vertical_space() { return space(Shrink, Fill); }

Element text(std::string content) {
  Element e(Kind::Text);
  e.node().text = std::move(content);
  return e;
}

Element rich_text(std::vector<Span> spans) {
  Element e(Kind::RichText);
  e.node().spans = std::move(spans);
  return e;
}

Element image(ImageData data) {
  Element e(Kind::Image);
  e.node().image = std::move(data);
  return e;
}

// Starts with 5 px of vertical padding and 10 px of horizontal padding; a later padding() call
// replaces both.
Element button(Element content) {
  Element e = with_children(Kind::Button, {std::move(content)});
  e.node().padding = Padding(5, 10);
  return e;
}

// The current value is stored in text, the same node field that plain text elements use for their
// content.
Element text_input(std::string placeholder, std::string value) {
  Element e(Kind::TextInput);
  e.node().placeholder = std::move(placeholder);
  e.node().text = std::move(value);
  e.node().width = Fill;
  e.node().padding = Padding(8, 10);
  return e;
}

Element text_editor(std::string value) {
  Element e(Kind::TextEditor);
  e.node().text = std::move(value);
  e.node().width = Fill;
  e.node().padding = Padding(8, 10);
  return e;
}

Element pick_list(std::vector<std::string> options, std::optional<std::size_t> selected,
                  std::function<Msg(std::size_t)> on_select) {
  Element e(Kind::PickList);
  e.node().options = std::move(options);
  e.node().selected = selected;
  e.node().on_select = std::move(on_select);
  e.node().padding = Padding(8, 10);
  return e;
}

// min, max and value are stored exactly as given; nothing here clamps the value or checks that min
// is below max.
Element slider(double min, double max, double value, std::function<Msg(double)> on_change) {
  Element e(Kind::Slider);
  e.node().min = min;
  e.node().max = max;
  e.node().value = value;
  e.node().on_change = std::move(on_change);
  e.node().width = Fill;
  return e;
}

Element toggler(bool on) {
  Element e(Kind::Toggler);
  e.node().on = on;
  return e;
}

// Only stores count, key and item; layout later calls key and item for the rows it builds.
Element virtual_list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
                     std::function<Element(std::size_t)> item) {
  Element e(Kind::VirtualList);
  e.node().count = count;
  e.node().item_key = std::move(key);
  e.node().item = std::move(item);
  e.node().width = Fill;
  e.node().height = Fill;
  return e;
}

}  // namespace pilsar::ui
