#pragma once
// The frame both report dialogs share: what is reported on top, the reasons,
// the note and what goes to the service, then the error line over Cancel / Send.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pilsar/protocol/enums.hpp>

#include "app/message.hpp"
#include "ui/element.hpp"
#include "ui/theme.hpp"

namespace pilsar::view {

struct ReportForm {
  std::string title;
  app::Message close;
  app::Message send;
  bool busy = false;
  std::vector<ui::Element> head;      // above "Why"
  std::vector<std::string> reasons;   // one row each, in index order
  std::uint8_t reason = 0;            // the selected row
  std::function<app::Message(std::uint8_t)> reason_message;
  std::string note;
  std::function<ui::Msg(const std::string&)> note_message;
  std::string note_id;                // the note input, which takes the focus when the dialog opens
  std::optional<ui::Element> box;     // under the note
  std::optional<std::string> error;
};

ui::Element report_form(const ui::Palette& p, ReportForm form);
// The "What goes to pilsar" box around its lines.
ui::Element what_goes_box(const ui::Palette& p, std::vector<ui::Element> lines);
// The label of a reason for reporting to a channel's moderators.
std::string channel_reason_label(protocol::ChannelReportReason reason);
// The account service's four reasons, in index order.
std::vector<std::string> service_reason_labels();
// A full-width choice row of the report dialogs; inert without a message.
ui::Element report_choice(const ui::Palette& p, std::string label, bool selected, std::optional<app::Message> m);

}  // namespace pilsar::view
