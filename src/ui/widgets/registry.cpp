// Every widget kind and the file that implements it. A new kind adds its Kind
// value, its file to the toolkit's sources and one case here.
#include "ui/widget.hpp"

namespace pilsar::ui {

// Each of these is defined in its own widget file and returns the one Widget object that serves
// every node of that kind.
const Widget& column_widget();
const Widget& row_widget();
const Widget& container_widget();
const Widget& stack_widget();
const Widget& space_widget();
const Widget& text_widget();
const Widget& rich_text_widget();
const Widget& image_widget();
const Widget& button_widget();
const Widget& text_input_widget();
const Widget& text_editor_widget();
const Widget& pick_list_widget();
const Widget& slider_widget();
const Widget& toggler_widget();
const Widget& tooltip_widget();
const Widget& scrollable_widget();
const Widget& mouse_area_widget();
const Widget& virtual_list_widget();
const Widget& hover_widget();
const Widget& wrap_row_widget();
const Widget& bars_widget();

// Each Kind enumerator has its own case, so adding a kind needs a declaration above and a case
// here.
const Widget& widget_for(Kind kind) {
  switch (kind) {
    case Kind::Column: return column_widget();
    case Kind::Row: return row_widget();
    case Kind::Container: return container_widget();
    case Kind::Stack: return stack_widget();
    case Kind::Space: return space_widget();
    case Kind::Text: return text_widget();
    case Kind::RichText: return rich_text_widget();
    case Kind::Image: return image_widget();
    case Kind::Button: return button_widget();
    case Kind::TextInput: return text_input_widget();
    case Kind::TextEditor: return text_editor_widget();
    case Kind::PickList: return pick_list_widget();
    case Kind::Slider: return slider_widget();
    case Kind::Toggler: return toggler_widget();
    case Kind::Tooltip: return tooltip_widget();
    case Kind::Scrollable: return scrollable_widget();
    case Kind::MouseArea: return mouse_area_widget();
    case Kind::VirtualList: return virtual_list_widget();
    case Kind::Hover: return hover_widget();
    case Kind::WrapRow: return wrap_row_widget();
    case Kind::Bars: return bars_widget();
  }
  // Reached only when kind holds a value outside the listed enumerators, for example an integer
  // cast to Kind. The empty space widget is returned so the function never ends without a value.
  return space_widget();
}

}  // namespace pilsar::ui
