// A vertical list that builds only the rows in view, remembering each row's
// measured height by its key so the rest can be estimated. Away from its
// anchored end it keeps the row being read in place while rows come and go
// above or below it (older history loading, new messages arriving).
#include <unordered_map>

#include "ui/widgets/scroll.hpp"

namespace pilsar::ui {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float SCROLLBAR = 10;

struct ListState final : ScrollState {
  std::unordered_map<std::uint64_t, float> heights;
  float heights_width = -1;
  // The rows of the last layout: their keys, heights (measured or estimated)
  // and tops, kept while the list's revision says the keys are the same.
  std::optional<std::uint64_t> revision;
  float estimate = 0, spacing = 0;
  std::vector<std::uint64_t> keys;
  std::vector<float> hs, tops;
  // The first row in view and how far its top was above the view's top, with
  // the offset of that frame: a later offset means the user scrolled.
  std::optional<std::uint64_t> reading_key;
  std::size_t reading_index = 0;
  float reading_delta = 0, reading_offset = 0;
};

struct ListRevision {
  std::uint64_t value = 0;
};

class VirtualList final : public ScrollBase {
 public:
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<ListState>(); }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    float w = resolve(n.fluid_width, max_w, 300);
    float h = resolve(n.fluid_height, max_h, 300);
    auto& st = shell.state<ListState>(n);
    const ListRevision* revision = props<ListRevision>(n);
    bool same = revision && st.revision == revision->value && st.keys.size() == n.count &&
                st.heights_width == w && st.estimate == n.estimated_height && st.spacing == n.spacing;
    if (st.heights_width != w) {
      st.heights.clear();
      st.heights_width = w;
    }
    auto& keys = st.keys;
    auto& tops = st.tops;
    if (!same) {
      keys.resize(n.count);
      for (std::size_t i = 0; i < n.count; ++i) keys[i] = n.item_key ? n.item_key(i) : i;
      // Heights of rows gone stay a while, in case they come back.
      if (st.heights.size() > 2 * n.count + 256) {
        std::unordered_map<std::uint64_t, float> kept;
        for (const std::uint64_t k : keys)
          if (auto it = st.heights.find(k); it != st.heights.end()) kept.emplace(k, it->second);
        st.heights = std::move(kept);
      }
      st.hs.resize(n.count);
      for (std::size_t i = 0; i < n.count; ++i) {
        auto it = st.heights.find(keys[i]);
        st.hs[i] = it != st.heights.end() ? it->second : n.estimated_height;
      }
      st.revision = revision ? std::optional(revision->value) : std::nullopt;
      st.estimate = n.estimated_height;
      st.spacing = n.spacing;
    }
    auto measure_all = [&] {
      tops.resize(n.count + 1);
      float y = 0;
      for (std::size_t i = 0; i < n.count; ++i) {
        tops[i] = y;
        y += st.hs[i] + n.spacing;
      }
      tops[n.count] = n.count ? y - n.spacing : 0;
      st.content_h = tops[n.count] + n.padding.vertical();
    };
    if (!same || tops.size() != n.count + 1) measure_all();
    st.viewport_h = h;
    n.children.clear();
    n.item_indices.clear();
    // Build what is in view; measured heights may change the picture, so settle it.
    std::optional<std::size_t> reading;
    if (st.reading_key && st.offset == st.reading_offset && !(n.anchor_end && st.offset <= 0.5f)) {
      if (st.reading_index < n.count && keys[st.reading_index] == *st.reading_key)
        reading = st.reading_index;
      else if (auto at = std::find(keys.begin(), keys.end(), *st.reading_key); at != keys.end())
        reading = std::size_t(at - keys.begin());
    }
    for (int pass = 0; pass < 3; ++pass) {
      const float room = std::max(0.0f, st.content_h - h);
      if (reading) {
        float want = std::clamp(tops[*reading] + st.reading_delta, 0.0f, room);
        st.offset = n.anchor_end ? room - want : want;
      }
      st.offset = std::clamp(st.offset, 0.0f, room);
      float top = top_offset(st, n.anchor_end);
      float from = top - n.padding.top - h * 0.25f, to = top - n.padding.top + h * 1.25f;
      auto first = std::size_t(std::upper_bound(tops.begin(), tops.begin() + long(n.count), from) - tops.begin());
      if (first > 0) --first;
      bool changed = false;
      n.children.clear();
      n.item_indices.clear();
      for (std::size_t i = first; i < n.count && tops[i] < to; ++i) {
        Element e = n.item(i);
        Node& ch = e.node();
        shell.fluid(ch);
        n.children.push_back(e);
        n.item_indices.push_back(i);
        Size s = shell.lay(ch, w - n.padding.horizontal(), INF, c, n.key + "/k" + std::to_string(keys[i]));
        auto [it, fresh] = st.heights.try_emplace(keys[i], s.h);
        if (!fresh && std::abs(it->second - s.h) > 0.5f) it->second = s.h;
        if (std::abs(st.hs[i] - s.h) > 0.5f) {
          st.hs[i] = s.h;
          changed = true;
        }
      }
      if (!changed) break;
      measure_all();
    }
    n.scroll_offset = top_offset(st, n.anchor_end);
    st.reading_key.reset();
    for (std::size_t j = 0; j < n.children.size(); ++j) {
      std::size_t i = n.item_indices[j];
      const float bottom = i + 1 < n.count ? tops[i + 1] - n.spacing : tops[n.count];
      if (n.padding.top + bottom > n.scroll_offset) {
        st.reading_key = keys[i];
        st.reading_index = i;
        st.reading_delta = n.scroll_offset - tops[i];
        break;
      }
    }
    st.reading_offset = st.offset;
    for (std::size_t j = 0; j < n.children.size(); ++j)
      put(n.children[j].node(), n.padding.left, n.padding.top + tops[n.item_indices[j]] - n.scroll_offset);
    return {w, h};
  }

 protected:
  float bar_width(const Node&) const override { return SCROLLBAR; }
};

}  // namespace

Element virtual_list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
                     std::function<Element(std::size_t)> item, std::uint64_t revision) {
  Element e = virtual_list(count, std::move(key), std::move(item));
  e.node().props = ListRevision{revision};
  return e;
}

const Widget& virtual_list_widget() {
  static const VirtualList w;
  return w;
}

}  // namespace pilsar::ui
