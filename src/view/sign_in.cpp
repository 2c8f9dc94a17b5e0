// The signed-out window: a dark brand panel with its moving wave beside the
// sign-in form. The brand panel keeps its dark colours in either theme.
#include <cmath>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Top to bottom in the toolkit's angles.
constexpr float kDown = 1.57079633f;

// Draws the signed-out window as one row: a brand panel at 55 portions with the logo, a moving
// wave and a tagline, a one-wide divider, and the form column with language links at 45 portions.
// The brand panel uses fixed hex colours and dark_palette() for its logo, so it does not follow
// app.palette; the form side does. The wave is rebuilt from app.animation_time on every build, and
// each of kWaveBars bars gets its height from sign_in_wave_height. The fields, button and links
// only emit messages, and their text, running state and error come back from app.sign_in.
// kWaveHeight is both the wave row's height and the scale of each bar.
constexpr int kWaveBars = 64;
constexpr float kWaveHeight = 300;

ContainerLook sign_in_background_style() {
  ContainerLook look;
  // A vertical gradient from near-black at the top to a dark blue-grey at the bottom, with light
  // text on it.
  look.background = Gradient{kDown, {{0.0f, Color::hex(0x0b0b0d)}, {1.0f, Color::hex(0x13161e)}}};
  look.text_color = Color::hex(0xececef);
  return look;
}

ContainerLook sign_in_divider_style() {
  ContainerLook look;
  look.background = Color::hex(0x1d1d22);
  return look;
}

ContainerLook wave_bar_style() {
  ContainerLook look;
  // Each bar fades from a light blue at its top to a dark blue at its bottom.
  look.background = Gradient{kDown, {{0.0f, Color::hex(0x6990db)}, {1.0f, Color::hex(0x232d42)}}};
  look.border.radius = Radius(3);
  return look;
}

ContainerLook error_box_style(Color background, Color danger) {
  ContainerLook look;
  look.text_color = danger;
  // The error box tints the page background 10% toward the danger colour and uses danger for its
  // text.
  look.background = mix(background, danger, 0.1f);
  look.border.radius = Radius(10);
  return look;
}

ButtonStyle link_style(Color text_color, Color accent) {
  return [=](Status s) {
    ButtonLook look;
    // Links show the accent colour at rest and shift 35% toward the text colour while hovered or
    // pressed.
    look.text_color = (s == Status::Hovered || s == Status::Pressed) ? mix(accent, text_color, 0.35f) : accent;
    return look;
  };
}

InputStyle sign_in_input_style(const Palette& p) {
  return [p](Status s) {
    InputLook look;
    // Disabled uses the same look as focused: background fill and accent border. An idle field
    // blends in with a border matching its fill until hovered.
    const bool focused = s == Status::Focused || s == Status::Disabled;
    look.background = focused ? p.background : p.surface_alt;
    look.border.color = focused ? p.accent : s == Status::Hovered ? p.border : p.surface_alt;
    look.border.width = 1;
    look.border.radius = Radius(10);
    look.value = p.text;
    look.placeholder = p.text_faint;
    look.icon = p.text_muted;
    // The selection highlight is the accent at 30% opacity, so selected text stays readable.
    look.selection = p.accent.with_alpha(0.3f);
    return look;
  };
}

ButtonStyle language_link_style(Color text_color, Color muted) {
  return [=](Status s) {
    ButtonLook look;
    look.text_color = (s == Status::Hovered || s == Status::Pressed) ? text_color : muted;
    return look;
  };
}

// Each keystroke sends the field's whole text with a flag saying which field it is. Enter in
// either field submits the sign-in.
Element sign_in_field(const Palette& p, const std::string& value, bool password) {
  Element field = text_input("", value)
                      .width(Fill)
                      .size(15)
                      .padding(Padding(11, 13))
                      .on_input([password](const std::string& t) {
                        return emit(app::msg::SignInFieldChanged{t, password});
                      })
                      .on_submit(emit(app::msg::SignIn{}))
                      .input_style(sign_in_input_style(p));
  if (password) field.password();
  else field.id("auth-first");
  return field;
}

Element field_block(const Palette& p, std::string label, Element field) {
  return column({text(std::move(label)).size(13).font(Font::semibold()).color(p.text_muted), std::move(field)})
      .spacing(6)
      .width(Fill);
}

Element language_link(const Palette& p, std::uint8_t language, std::string label) {
  // Language 1 is Spanish. The current language is drawn as plain text, and only the other one is
  // a button that emits LanguageChanged.
  if ((language == 1) == spanish()) return text(std::move(label)).size(13).color(p.text);
  return button(text(std::move(label)).size(13))
      .padding(0)
      .on_press(emit(app::msg::LanguageChanged{language}))
      .button_style(language_link_style(p.text, p.text_muted));
}

// The forgot flag picks which account web page to open: false for creating an account, true for a
// forgotten password.
Element web_link(const Palette& p, std::string label, bool forgot) {
  return button(text(std::move(label)).size(14))
      .padding(0)
      .on_press(emit(app::msg::OpenAccountWebPage{forgot}))
      .button_style(link_style(p.text, p.accent));
}

// The bars share the row's width, centred down its height.
Element wave(float t) {
  std::vector<float> heights(kWaveBars);
  // All heights are worked out for the same t, so each bar's individual delay is what staggers the
  // motion.
  for (int i = 0; i < kWaveBars; ++i) heights[std::size_t(i)] = sign_in_wave_height(i, t);
  return bars(std::move(heights))
      .spacing(4)
      .width(Fill)
      .height(Fixed(kWaveHeight))
      .align_y(Align::Center)
      .style(wave_bar_style());
}

Element sign_in_button(const Palette& p, bool running) {
  Element label = row({text(running ? tr("One moment…", "Un momento…") : tr("Sign in", "Entrar"))
                           .size(15)
                           .font(Font::semibold()),
                       icon_glyph(ICON_SIGN_IN, 17)})
                      .spacing(8)
                      .align_y(Align::Center);
  Element b = button(container(std::move(label)).width(Fill).align_x(Align::Center))
                  .width(Fill)
                  .padding(13)
                  .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
  // While a sign-in is running, the button has no handler, so repeated presses do nothing.
  if (!running) b.on_press(emit(app::msg::SignIn{}));
  return b;
}

Element form(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(text(tr("Sign in", "Entrar")).size(30).font(Font::semibold()));
  items.push_back(text(tr("Welcome back to pilsar.", "Bienvenido de vuelta a pilsar.")).size(15).color(p.text_muted));
  items.push_back(space(Shrink, Fixed(10)));
  items.push_back(field_block(p, tr("Email or username", "Email o usuario"), sign_in_field(p, app.sign_in.email, false)));
  items.push_back(field_block(p, tr("Password", "Contraseña"), sign_in_field(p, app.sign_in.password, true)));
  // The error box appears only when app.sign_in.error is set.
  if (app.sign_in.error)
    items.push_back(container(text(*app.sign_in.error).size(14))
                        .width(Fill)
                        .padding(Padding(10, 13))
                        .style(error_box_style(p.background, p.danger)));
  items.push_back(space(Shrink, Fixed(6)));
  items.push_back(sign_in_button(p, app.sign_in.running));
  items.push_back(space(Shrink, Fixed(8)));
  items.push_back(divider(p));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(row({web_link(p, tr("Create account", "Crear cuenta"), false), horizontal_space(),
                       web_link(p, tr("Forgot your password?", "¿Olvidaste tu contraseña?"), true)})
                      .width(Fill)
                      .align_y(Align::Center));
  return column(std::move(items)).spacing(14).width(Fixed(380));
}

}  // namespace

float sign_in_wave_height(int bar, float t) {
  const float i = float(bar);
  const float envelope = (std::sin(0.42f * i) + std::sin(0.17f * i + 1.1f) + 2.0f) * 0.25f * 0.84f;
  float noise = std::fmod(std::sin(12.9898f * i) * 43758.547f, 1.0f);
  if (noise < 0) noise += 1.0f;
  const float base = ((0.5f + 0.5f * noise) * envelope + 0.08f) * kWaveHeight;
  // Each bar's delay is 137·bar mod 1600 thousandths, which offsets bars along the cycle. For
  // example, bar 12 gives 1644 mod 1600 = 44, so 0.044.
  const float delay = float((137 * bar) % 1600) / 1000.0f;
  float phase = std::fmod((delay + t) / 2.8f, 2.0f);
  // fmod keeps the sign of its input, so a negative time is wrapped back into 0 to 2.
  if (phase < 0) phase += 2.0f;
  const float tri = phase < 1.0f ? phase : 2.0f - phase;
  const float s = tri * tri * (3.0f - 2.0f * tri);
  return base * (0.55f + 0.45f * s);
}

Element sign_in_screen(const App& app) {
  const Palette& p = app.palette;
  // The vertical spaces above and below the wave hold it in the middle of the panel, with the logo
  // at the top and the tagline at the bottom.
  Element brand = container(column({container(logo(dark_palette(), 18)).padding(Padding(36, 44)), vertical_space(),
                                    wave(app.animation_time), vertical_space(),
                                    container(text(tr("Voice and text, in channels anyone can host.",
                                                      "Voz y texto, en canales que cada quien levanta."))
                                                  .size(26)
                                                  .font(Font::semibold())
                                                  .line_height(1.25f)
                                                  .width(Fixed(400)))
                                        .padding(Padding(36, 44))})
                                  .width(Fill)
                                  .height(Fill))
                      .width(FillPortion(55))
                      .height(Fill)
                      .style(sign_in_background_style());
  Element languages = row({language_link(p, 0, "English"), text("·").size(13).color(p.text_faint),
                           language_link(p, 1, "Español")})
                          .spacing(6)
                          .align_y(Align::Center);
  // Spaces above and below the form centre it vertically, and the language links sit at the bottom
  // of the column.
  Element right = container(column({vertical_space(), container(form(app)).width(Fill).align_x(Align::Center),
                                    vertical_space(), container(std::move(languages)).width(Fill).align_x(Align::Center)})
                                .height(Fill)
                                .padding(Padding(48, 24)))
                      .width(FillPortion(45))
                      .height(Fill)
                      .style(card_style(p.background, p.text));
  Element line = container(space()).width(Fixed(1)).height(Fill).style(sign_in_divider_style());
  return row({std::move(brand), std::move(line), std::move(right)})
      .width(Fill)
      .height(Fill);
}

}  // namespace pilsar::view
