/*
 * Builds a window of sample controls from the inside out: small helpers make labels, columns and
 * glass cards, two builders fill the status card and the solid panel, and buildMockWindow() joins
 * them on a backdrop. The object names beginning with "mock." are handles for looking parts up, so
 * a name must change together with the code that uses it. The glass cards and the banner's surface
 * keep their place in the layout while hidden, so a scene has the same geometry with and without
 * them. No state is kept between calls: each one makes a new widget tree.
 */
#include "tools/gallery/mock_page.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"

#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace lumaveril_gallery {
namespace {

QWidget* text(const QString& s) { return new LumaverilLabel(s, lumaverilFont(13), LumaverilLabel::secondary()); }

// A plain container with a vertical layout and no margins, as pages nest them.
QWidget* plainColumn(const QString& key, int spacing) {
  auto* w = new QWidget();
  w->setObjectName(key);
  // Callers cast layout() back to QVBoxLayout without a check, so the type of layout installed
  // here must not change.
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return w;
}

// The key goes to the surface and not to the child, so hiding the widget found by that key takes
// the whole card away, its content included.
LumaverilGlassSurface* glass(const QString& key, QWidget* child, int height) {
  LumaverilGlassSurfaceOptions o;
  o.padding = QMargins(18, 14, 18, 14);
  o.height = height;
  auto* surface = new LumaverilGlassSurface(child, o);
  surface->setObjectName(key);
  QSizePolicy keep = surface->sizePolicy();
  keep.setRetainSizeWhenHidden(true);  // hidden for the bare screenshot without moving the rest
  surface->setSizePolicy(keep);
  return surface;
}

QWidget* statusCard() {
  auto* body = plainColumn(QStringLiteral("mock.glass.body"), 6);
  body->layout()->addWidget(new LumaverilSectionLabel(QStringLiteral("设备状态")));
  body->layout()->addWidget(text(QStringLiteral("控制器在线")));
  // addStretch() belongs to the box layouts and not to QLayout, hence the cast. The stretch takes
  // the spare height of the card, so both lines stay at the top.
  static_cast<QVBoxLayout*>(body->layout())->addStretch(1);
  return glass(QStringLiteral("mock.glass"), body, 130);
}

// The widgets are made without a parent. The layout is already installed on the panel body, so
// addWidget() makes that body, or the button row, their owner.
QWidget* standardWidgets() {
  auto* panel = plainColumn(QStringLiteral("mock.panel.body"), 12);
  auto* layout = static_cast<QVBoxLayout*>(panel->layout());
  layout->addWidget(new LumaverilSectionLabel(QStringLiteral("标准控件"), nullptr, true));

  auto* input = new QLineEdit();
  input->setObjectName(QStringLiteral("mock.input"));
  input->setPlaceholderText(QStringLiteral("设备名称"));
  layout->addWidget(input);
  auto* focused = new QLineEdit(QStringLiteral("192.168.1.20"));
  focused->setObjectName(QStringLiteral("mock.input.focused"));
  focused->setToolTip(QStringLiteral("控制器的局域网地址"));
  layout->addWidget(focused);

  auto* combo = new QComboBox();
  combo->setObjectName(QStringLiteral("mock.combo"));
  combo->addItems({QStringLiteral("安全速度"), QStringLiteral("标准速度"), QStringLiteral("运动速度")});
  layout->addWidget(combo);

  auto* divider = new QFrame();
  divider->setObjectName(QStringLiteral("mock.divider"));
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);

  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* save = new QPushButton(QStringLiteral("保存"));
  save->setObjectName(QStringLiteral("mock.button.default"));
  save->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("取消"));
  cancel->setObjectName(QStringLiteral("mock.button"));
  auto* more = new QPushButton(QStringLiteral("更多设置"));
  more->setObjectName(QStringLiteral("mock.button.flat"));
  more->setFlat(true);
  row->addWidget(save);
  row->addWidget(cancel);
  row->addWidget(more);
  row->addStretch(1);
  layout->addWidget(buttons);

  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("mock.scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  auto* lines = plainColumn(QStringLiteral("mock.scroll.lines"), 4);
  for (int i = 1; i <= 14; ++i) {
    lines->layout()->addWidget(text(QStringLiteral("第 %1 条操作记录：关节 %2 移动完成").arg(i).arg((i % 6) + 1)));
  }
  scroll->setWidget(lines);
  // This has to come after setWidget(), which turns the background fill of the widget it receives
  // on. Set earlier, it would be undone.
  lines->setAutoFillBackground(false);  // the panel shows through, as in the dialog bodies
  scroll->setFixedHeight(110);
  layout->addWidget(scroll);

  auto* slider = new LumaverilSlider();
  slider->setObjectName(QStringLiteral("mock.slider"));
  slider->setRange(0, 100);
  slider->setValue(30);
  auto* disabled = new LumaverilSlider();
  disabled->setObjectName(QStringLiteral("mock.slider.disabled"));
  disabled->setRange(0, 100);
  disabled->setValue(60);
  disabled->setEnabled(false);
  layout->addWidget(slider);
  layout->addWidget(disabled);

  // ordered_json keeps the members in the order written here, where the plain json type would sort
  // them by key. The values cover strings, an integer, a fraction, a boolean and null.
  nlohmann::ordered_json data = {{"serial", "RDK-00A1"}, {"joint_count", 6}, {"speed", 0.35},
                                 {"calibrated", true},  {"camera", nullptr}, {"confirm", "CONFIRMED"}};
  auto* json = new LumaverilJsonCodeView(data, 300);
  json->setObjectName(QStringLiteral("mock.json"));
  layout->addWidget(json);
  layout->addStretch(1);

  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::modalSolid;
  o.padding = QMargins(20, 18, 20, 18);
  // Unlike the cards from glass(), this surface does not retain its size when hidden, so hiding it
  // would let the row lay itself out again.
  auto* surface = new LumaverilGlassSurface(panel, o);
  surface->setObjectName(QStringLiteral("mock.panel"));
  return surface;
}

}  // namespace

// The window is returned without a parent, so the caller has to delete it.
QWidget* buildMockWindow() {
  auto* column = plainColumn(QStringLiteral("mock.column"), 18);
  column->setFixedWidth(380);
  auto* columnLayout = static_cast<QVBoxLayout*>(column->layout());
  columnLayout->addWidget(statusCard());
  auto* banner = new LumaverilInlineBanner(text(QStringLiteral("机械臂已急停：关节 3 过流，请检查负载。")),
                                           LumaverilTone::danger, QMargins(0, 0, 0, 0));
  banner->setObjectName(QStringLiteral("mock.banner"));
  // The banner makes its own glass surface, so glass() cannot prepare it. It is looked up by type
  // and given a key and the same size policy; if the banner has none, this step is skipped.
  if (auto* surface = banner->findChild<LumaverilGlassSurface*>()) {
    surface->setObjectName(QStringLiteral("mock.banner.surface"));
    QSizePolicy keep = surface->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    surface->setSizePolicy(keep);
  }
  columnLayout->addWidget(banner);
  // A surface that fills a plain container exactly: its shadow must not stop at the container.
  auto* flushBox = plainColumn(QStringLiteral("mock.flush.box"), 0);
  flushBox->layout()->addWidget(glass(QStringLiteral("mock.flush"), text(QStringLiteral("贴边的玻璃面板")), 90));
  columnLayout->addWidget(flushBox);
  columnLayout->addStretch(1);

  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("mock.content"));
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(24, 24, 24, 24);
  row->setSpacing(28);
  row->addWidget(column);
  // The left column is fixed at 380 px, so the stretch factor gives the panel the remaining width.
  // The top alignment keeps the panel at its own height instead of stretching it to the height of
  // the row.
  row->addWidget(standardWidgets(), 1, Qt::AlignTop);

  auto* backdrop = new LumaverilStudioBackdrop(content);
  backdrop->setObjectName(QStringLiteral("mock.backdrop"));
  auto* window = new QWidget();
  window->setObjectName(QStringLiteral("mock.window"));
  window->setWindowTitle(QStringLiteral("界面预览"));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(backdrop);
  window->resize(1200, 800);
  return window;
}

}  // namespace lumaveril_gallery
