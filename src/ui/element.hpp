#pragma once
// The element tree a view returns each frame. Elements are cheap handles to nodes;
// the setters below return the element so a view reads as one expression:
//
//   ui::column({ui::text("Hello").size(20).font(ui::Font::semibold()),
//               ui::button(ui::text("Save")).on_press(app::Message{...})})
//       .spacing(8).padding(16).width(ui::Fill);
//
// Messages are type-erased (std::any); the runner casts them back to the
// application's message type. Widget state (focus, cursor, scroll offsets, hover)
// is the toolkit's, keyed by id() or by position in the tree.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/color.hpp"

namespace pilsar::ui {

using Msg = std::any;

struct Length {
  enum class Kind : std::uint8_t { Shrink, Portion, Fixed };  // Fill is Portion 1
  Kind kind = Kind::Shrink;
  float value = 0;
  friend constexpr bool operator==(const Length&, const Length&) = default;
};
inline constexpr Length Shrink{Length::Kind::Shrink, 0};
inline constexpr Length Fill{Length::Kind::Portion, 1};
constexpr Length FillPortion(std::uint16_t n) { return {Length::Kind::Portion, float(n)}; }
constexpr Length Fixed(float px) { return {Length::Kind::Fixed, px}; }

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  constexpr Padding() = default;
  constexpr Padding(float all) : top(all), right(all), bottom(all), left(all) {}
  constexpr Padding(float vertical, float horizontal)
      : top(vertical), right(horizontal), bottom(vertical), left(horizontal) {}
  constexpr Padding(float t, float r, float b, float l) : top(t), right(r), bottom(b), left(l) {}
  constexpr float horizontal() const { return left + right; }
  constexpr float vertical() const { return top + bottom; }
};

enum class Align : std::uint8_t { Start, Center, End };

struct Radius {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  constexpr Radius() = default;
  constexpr Radius(float all) : top_left(all), top_right(all), bottom_right(all), bottom_left(all) {}
  constexpr Radius(float tl, float tr, float br, float bl)
      : top_left(tl), top_right(tr), bottom_right(br), bottom_left(bl) {}
  friend constexpr bool operator==(const Radius&, const Radius&) = default;
};

struct Border {
  Color color = TRANSPARENT;
  float width = 0;
  Radius radius;
  friend bool operator==(const Border&, const Border&) = default;
};

// Linear gradient; angle in radians, 0 runs left to right, pi/2 top to bottom.
struct Gradient {
  float angle = 0;
  std::vector<std::pair<float, Color>> stops;
  friend bool operator==(const Gradient&, const Gradient&) = default;
};

using Background = std::variant<std::monostate, Color, Gradient>;

enum class Status : std::uint8_t { Idle, Hovered, Pressed, Focused, Disabled };

struct ContainerLook {
  std::optional<Color> text_color;
  Background background;
  Border border;
  friend bool operator==(const ContainerLook&, const ContainerLook&) = default;
};

struct ButtonLook {
  Background background;
  Color text_color = BLACK;
  Border border;
  friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};

struct InputLook {
  Background background;
  Border border;
  Color icon, placeholder, value, selection;
  friend bool operator==(const InputLook&, const InputLook&) = default;
};

struct ScrollLook {
  Color scroller;
  float scroller_radius = 4;
  Border scroller_border;
  Background rail;
  Border rail_border;
  ContainerLook container;
  friend bool operator==(const ScrollLook&, const ScrollLook&) = default;
};

struct SliderLook {
  Color rail, rail_filled, handle, handle_border;
  float rail_width = 4, handle_radius = 7;
};

struct TogglerLook {
  Color track_off, track_on, knob, label;
};

struct MenuLook {
  Color background, border, text, selected_background, selected_text;
  float radius = 8;
};

using ContainerStyle = std::function<ContainerLook(Status)>;
using ButtonStyle = std::function<ButtonLook(Status)>;
using InputStyle = std::function<InputLook(Status)>;
using ScrollStyle = std::function<ScrollLook(Status)>;
using SliderStyle = std::function<SliderLook(Status)>;
using TogglerStyle = std::function<TogglerLook(Status)>;

enum class Weight : std::uint16_t { Normal = 400, Medium = 500, SemiBold = 600, Bold = 700 };
enum class Slant : std::uint8_t { Normal, Italic };

struct Font {
  std::string family = "Inter";
  Weight weight = Weight::Normal;
  Slant slant = Slant::Normal;
  // Drawn character for character, for text read or copied exactly (codes,
  // addresses, what is typed): without the font's contextual alternates,
  // which turn the x of "976x5" into a multiplication sign.
  bool exact = false;
  Font exactly() const {
    Font f = *this;
    f.exact = true;
    return f;
  }
  static Font regular() { return {}; }
  static Font semibold() { return {"Inter", Weight::SemiBold, Slant::Normal}; }
  static Font italic() { return {"Inter", Weight::Normal, Slant::Italic}; }
  static Font monospace() { return {"monospace", Weight::Normal, Slant::Normal}; }
  static Font code() { return monospace().exactly(); }
  static Font icons() { return {"lucide", Weight::Normal, Slant::Normal}; }
  friend bool operator==(const Font&, const Font&) = default;
};

// A picture from memory: width * height pixels of 8-bit RGBA, straight alpha.
struct ImageData {
  int width = 0, height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};
// ScaleDown: as Contain when the picture is larger than its place, else its own size.
enum class Fit : std::uint8_t { Contain, Cover, Fill, ScaleDown };

// A box drawn behind a run of rich text. Its side padding is reserved in the
// line, so the box never covers the characters beside the run.
struct SpanBox {
  Color background = TRANSPARENT;
  Color border_color = TRANSPARENT;
  float border_width = 0;
  float radius = 0;
  float pad_x = 0, pad_y = 0;
  friend bool operator==(const SpanBox&, const SpanBox&) = default;
};

// One run of rich text.
struct Span {
  std::string text;
  std::optional<Font> font;
  std::optional<float> size;
  std::optional<Color> color;
  std::optional<SpanBox> box;  // highlight or code box behind the run
  std::optional<Msg> link;     // click message; pointer cursor over it
  bool underline = false;
  bool strikethrough = false;
  // Drawn character for character whatever its font (see Font::exact): what
  // people wrote or named, beside the interface's own words.
  bool exact = false;

  Span& bold() { font = Font::semibold(); return *this; }
  Span& italic() { font = Font::italic(); return *this; }
  Span& code(Color box_color) {
    font = Font::code();
    box = SpanBox{box_color, TRANSPARENT, 0, 4, 3, 0};
    return *this;
  }
  Span& colored(Color c) { color = c; return *this; }
  Span& exactly() { exact = true; return *this; }
  Span& on_link(Msg m) { link = std::move(m); return *this; }
  Span& highlighted(Color c) { box = SpanBox{c, TRANSPARENT, 0, 3, 1, 0}; return *this; }
  Span& boxed(SpanBox b) { box = b; return *this; }
};
inline Span span(std::string text) { Span s; s.text = std::move(text); return s; }

// What a scrollable reports after the user scrolls it. A horizontal one fills
// the _x and _width fields and leaves the vertical ones at 0.
struct Viewport {
  float offset_y = 0;        // from the top of the content
  float relative_y = 0;      // 0 at the top, 1 at the end
  float content_height = 0;
  float viewport_height = 0;
  float offset_x = 0;        // from the left of the content
  float relative_x = 0;      // 0 at the left, 1 at the right end
  float content_width = 0;
  float viewport_width = 0;
  float offset_from_end() const { return content_height - viewport_height - offset_y; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

enum class Cursor : std::uint8_t { Default, Pointer, Text, Grab };

enum class Kind : std::uint8_t {
  Column, Row, Container, Stack, Space, Text, RichText, Image, Button, TextInput,
  TextEditor, PickList, Slider, Toggler, Tooltip, Scrollable, MouseArea, VirtualList, Hover, WrapRow, Bars,
};

struct Theme;
struct Node;

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  float right() const { return x + w; }
  float bottom() const { return y + h; }
};

// A part of a surface drawn on, in its pixels.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class Element {
 public:
  Element();  // an empty space
  explicit Element(Kind kind);

  // Layout, for every kind.
  Element& width(Length l);
  Element& height(Length l);
  Element& max_width(float px);
  Element& max_height(float px);
  Element& padding(Padding p);
  Element& spacing(float px);
  Element& align_x(Align a);  // rows/columns: cross-axis item alignment; containers: content
  Element& align_y(Align a);
  Element& center();           // content centred; fills the ways no size was given
  Element& id(std::string id);  // state key and query handle
  Element& theme(std::shared_ptr<const Theme> t);  // defaults for this subtree; a new one repaints it

  // Text and rich text.
  Element& size(float px);
  Element& font(Font f);
  Element& color(Color c);
  Element& line_height(float relative);
  Element& wrap(bool on);
  Element& text_align(Align a);
  // Drawn character for character whatever its font (see Font::exact): for
  // what people wrote or named, which is read and copied as it is.
  Element& exact(bool on = true);

  // Containers.
  Element& style(ContainerStyle s);
  Element& style(ContainerLook look);
  Element& clip(bool on = true);

  // Buttons and mouse areas. A button without a message is disabled.
  Element& on_press(Msg m);
  Element& on_press_maybe(std::optional<Msg> m);
  Element& button_style(ButtonStyle s);
  Element& on_right_press(Msg m);
  Element& on_enter(Msg m);
  Element& on_exit(Msg m);
  Element& cursor(Cursor c);

  // Text inputs and editors. Read-only without on_input.
  Element& on_input(std::function<Msg(const std::string&)> f);
  Element& on_submit(Msg m);
  Element& password(bool on = true);
  Element& input_style(InputStyle s);

  // Pick lists, sliders, togglers.
  Element& on_select(std::function<Msg(std::size_t)> f);
  Element& placeholder(std::string p);
  Element& menu_look(MenuLook look);
  Element& on_change(std::function<Msg(double)> f);
  Element& on_release(Msg m);
  Element& step(double s);
  Element& slider_style(SliderStyle s);
  Element& on_toggle(std::function<Msg(bool)> f);
  Element& label(std::string l);
  Element& toggler_style(TogglerStyle s);

  // Images.
  Element& fit(Fit f);
  Element& radius(float r);

  // Scrollables and virtual lists.
  Element& on_scroll(std::function<Msg(const Viewport&)> f);
  Element& anchor_end(bool on = true);
  Element& scroll_style(ScrollStyle s);
  Element& estimated_height(float px);
  Element& direction(Direction d);     // scrollables: which way the content moves
  Element& scrollbar_width(float px);  // scrollables: 0 scrolls with no bar drawn

  // Tooltips.
  Element& gap(float px);

  Node& node() const { return *node_; }
  const std::shared_ptr<Node>& handle() const { return node_; }

 private:
  std::shared_ptr<Node> node_;
};

// Builders.
Element column(std::vector<Element> children);
Element row(std::vector<Element> children);
Element container(Element content);
Element container();  // an empty box: a bar, a swatch, a line
Element stack(std::vector<Element> layers);
Element space(Length w = Shrink, Length h = Shrink);
Element horizontal_space();  // fills the width
Element vertical_space();    // fills the height
Element text(std::string content);
Element rich_text(std::vector<Span> spans);
Element image(ImageData data);
Element button(Element content);
Element text_input(std::string placeholder, std::string value);
Element text_editor(std::string value);
Element pick_list(std::vector<std::string> options, std::optional<std::size_t> selected,
                  std::function<Msg(std::size_t)> on_select);
Element slider(double min, double max, double value, std::function<Msg(double)> on_change);
Element toggler(bool on);
// A toggler whose switch is `size` high (the track 1.8 times as wide) with
// `spacing` between its label and the switch; toggler(on) is 20 and 10.
Element toggler(bool on, float size, float spacing);
// A pick list whose field shows `shown` even when it is none of the options (a
// stored value no longer offered); an option equal to it counts as selected.
Element pick_list_showing(std::vector<std::string> options, std::string shown,
                          std::function<Msg(std::size_t)> on_select);
Element tooltip(Element content, Element bubble);  // bubble shown above, 6 px away
Element scrollable(Element content);
Element mouse_area(Element content);
// The overlay is drawn over the base, and reached by the pointer, only while the
// pointer is over the base (a message's hover menu).
Element hover(Element base, Element overlay);
// A row that moves children onto further lines when they do not fit the width.
Element wrap_row(std::vector<Element> children);
// Boxes of these heights side by side, sharing the width equally with `spacing`
// between them, placed down the height by align_y and drawn with style(): a
// level meter or a wave, as one element however many boxes it has.
Element bars(std::vector<float> heights);
// A vertical list that builds only the rows in view; rows are remembered by key.
Element virtual_list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
                     std::function<Element(std::size_t)> item);
// The same for a long list whose caller knows when its keys change: an equal
// `revision` promises the same keys as the last layout, which then reads no
// key and no remembered height of the rows out of view.
Element virtual_list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
                     std::function<Element(std::size_t)> item, std::uint64_t revision);

// Everything a node may carry; views use the setters above.
struct Node {
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  std::vector<Element> children;
  Length width = Shrink, height = Shrink;
  bool width_set = false, height_set = false;  // else containers follow their content
  float max_width = std::numeric_limits<float>::infinity();
  float max_height = std::numeric_limits<float>::infinity();
  Padding padding;
  float spacing = 0;
  Align align_x = Align::Start, align_y = Align::Start;
  std::string id;
  std::shared_ptr<const Theme> theme;

  std::string text;  // text content; value of inputs
  std::vector<Span> spans;
  float size = 0;  // 0: the theme's default
  std::optional<Font> font;
  std::optional<Color> color;
  float line_height = 1.3f;
  bool wrap = true;
  Align text_align = Align::Start;
  bool exact = false;

  ContainerStyle container_style;
  ButtonStyle button_style;
  InputStyle input_style;
  ScrollStyle scroll_style;
  SliderStyle slider_style;
  TogglerStyle toggler_style;
  std::optional<MenuLook> menu_look;
  bool clip = false;

  std::optional<Msg> on_press, on_right_press, on_enter, on_exit, on_submit, on_release;
  std::function<Msg(const std::string&)> on_input;
  std::function<Msg(std::size_t)> on_select;
  std::function<Msg(double)> on_change;
  std::function<Msg(bool)> on_toggle;
  std::function<Msg(const Viewport&)> on_scroll;
  Cursor cursor = Cursor::Default;

  std::string placeholder;
  bool password = false;
  std::vector<std::string> options;
  std::optional<std::size_t> selected;
  double min = 0, max = 1, value = 0, step = 0;
  bool on = false;
  std::string label;

  ImageData image;
  Fit fit = Fit::Contain;
  float radius = 0;

  bool anchor_end = false;
  Direction direction = Direction::Vertical;
  float scrollbar_width = 10;
  float estimated_height = 48;
  float gap = 6;
  std::size_t count = 0;
  std::function<std::uint64_t(std::size_t)> item_key;
  std::function<Element(std::size_t)> item;
  std::any props;  // a widget kind's own settings, set by its builder (see ui/widget.hpp)

  // Filled by layout.
  Rect bounds;
  Rect extent;  // what it and what it holds paint of the window, known before each frame
  Length fluid_width, fluid_height;
  float scroll_offset = 0;  // scrollables: content offset from the top
  const Theme* resolved_theme = nullptr;
  std::string key;
  std::vector<std::size_t> item_indices;  // virtual list: index of each built child
};

}  // namespace pilsar::ui
