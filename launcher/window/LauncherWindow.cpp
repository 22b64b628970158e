/*
 * Builds the launcher's frameless, translucent window from the control table resource, one child
 * widget per row, and carries out the View calls on those widgets. Image controls fade through a
 * QVariantAnimation and pass their mouse events to the handler. Bars paint a tiled fill up to a
 * fractional width. The status and transfer labels show elided text, and the window's event filter
 * shows the status label's tooltip. The context menu is rebuilt whenever SetContextAction or
 * SetRateMenu is called, and its rate submenu is refilled each time the menu pops up.
 */
#include "LauncherWindow.h"

#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QFile>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <QVariantAnimation>
#include <cmath>
#include <stdexcept>

// Widgets here are created with `new` and a parent, which owns and deletes them (Qt's idiom).

namespace kestrune {

namespace {

// Rows are built in table order; once a Container row is read, every later row becomes its child.
const char* const kTableResource = ":/kestrune/controls.csv";
const char* const kIconResource = ":/kestrune/pictures/icon.png";

// Labels let the mouse through to the widgets beneath, so they never get tooltip events
// themselves; the window's event filter shows the status tooltip instead.
QLabel* MakeLabel(QWidget* parent, int pixelSize, QColor colour, Qt::Alignment alignment) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setAlignment(alignment);
  QFont font("Arial");
  font.setPixelSize(pixelSize);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

// Cut to the label's width at a letter boundary, ending in "…"; the whole text goes to the
// tooltip when it was cut.
void SetElidedText(QLabel* label, const QString& text) {
  // Cuts to the label's current contents width, so the label's geometry must already be set.
  const QString shown =
      label->fontMetrics().elidedText(text, Qt::ElideRight, label->contentsRect().width());
  label->setText(shown);
  // An empty tooltip when the text fits clears the full text left over from an earlier, longer
  // one.
  label->setToolTip(shown == text ? QString() : text);
}

// A row with no picture gets a null pixmap, while a named picture that fails to load throws and
// aborts construction.
QPixmap LoadPicture(const std::string& name) {
  if (name.empty()) return {};
  QPixmap picture(QString::fromStdString(":/kestrune/pictures/" + name));
  if (picture.isNull()) throw std::runtime_error("missing picture " + name);
  return picture;
}

}  // namespace

ImageControl::ImageControl(Control id, QPixmap picture, QWidget* parent)
    : QWidget(parent), id_(id), picture_(std::move(picture)), fade_(new QVariantAnimation(this)) {
  // The animation is a Qt child of this control, and each value it steps through arrives here.
  QObject::connect(fade_, &QVariantAnimation::valueChanged, this,
                   [this](const QVariant& value) { SetOpacity(value.toReal()); });
  // On some systems Qt opens context menus on the press, which would take the release away
  // from the handlers: the control asks for the menu itself, on the release.
  setContextMenuPolicy(Qt::PreventContextMenu);
}

void ImageControl::SetOpacity(qreal value) {
  // Skips the repaint when nothing changes, as with a fade to the current opacity.
  if (value == opacity_) return;
  opacity_ = value;
  update();
}

void ImageControl::FadeTo(qreal target, double seconds) {
  // A fade that arrives mid-fade first jumps to the running fade's target. For example, a 0→1 fade
  // at 0.4 followed by FadeTo(0) snaps to 1 and then fades 1→0.
  if (fade_->state() == QAbstractAnimation::Running) {
    const qreal end = fade_->endValue().toReal();
    fade_->stop();
    SetOpacity(end);
  }
  fade_->setStartValue(opacity_);
  fade_->setEndValue(target);
  // Seconds become whole milliseconds, so 0.25 gives 250; negative durations clamp to 0.
  fade_->setDuration(std::max(0, static_cast<int>(std::lround(seconds * 1000))));
  fade_->start();
}

void ImageControl::paintEvent(QPaintEvent*) {
  // The widget still takes mouse events while it paints nothing.
  if (picture_.isNull() || opacity_ <= 0) return;
  QPainter painter(this);
  painter.setOpacity(opacity_);
  painter.drawPixmap(0, 0, picture_);
}

void ImageControl::Send(MouseEvent event, QPointF at) {
  // Coordinates are local to the control; with no handler set, events are dropped.
  if (handler) handler(id_, event, static_cast<float>(at.x()), static_cast<float>(at.y()));
}

void ImageControl::enterEvent(QEnterEvent*) {
  Send(MouseEvent::Enter);
}
void ImageControl::leaveEvent(QEvent*) {
  Send(MouseEvent::Leave);
}

// Images take every press, handled or not, so a press never falls through to the container.
void ImageControl::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // The press is remembered so the release can tell a click from a drag that began elsewhere.
  if (event->button() == Qt::LeftButton) primaryDown_ = true;
  Send(MouseEvent::Down, event->position());
}

void ImageControl::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  Send(MouseEvent::Move, event->position());
}

void ImageControl::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  // It is a click only if the left button went down on this control and comes up inside it. A
  // press dragged outside and released there yields Up without Click.
  const bool click = primaryDown_ && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) primaryDown_ = false;
  Send(MouseEvent::Up, event->position());
  if (click) Send(MouseEvent::Click, event->position());
  // The handler sees Up before the menu opens; only a right-button release opens the window's
  // menu.
  if (event->button() == Qt::RightButton && contextRequested) {
    contextRequested(event->globalPosition().toPoint());
  }
}

BarControl::BarControl(QPixmap fill, int height, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)) {
  // Bars let the mouse through and keep the table's height whatever their width.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedHeight(height);
}

void BarControl::SetWidth(float width) {
  width_ = width;
  // The widget is only a clip; the float width is what is painted.
  resize(std::max(0, static_cast<int>(std::ceil(width))), height());
  update();
}

void BarControl::paintEvent(QPaintEvent*) {
  // A zero or negative width paints nothing.
  if (width_ <= 0) return;
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  // The brush tiles the fill picture from the bar's left edge.
  painter.setBrush(QBrush(fill_));
  painter.drawRect(QRectF(0, 0, width_, height()));
}

LauncherWindow::LauncherWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  // Pixels that no child paints stay transparent.
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QString::fromUtf8(kWindowCaption));

  QFile file(kTableResource);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing control table");
  const QByteArray bytes = file.readAll();
  const auto rows = ParseControlTable(std::string_view(bytes.constData(), bytes.size()));

  QWidget* layout = nullptr;
  for (const ControlRow& row : rows) {
    QWidget* w = nullptr;
    // Rows before the first container are parented to the window itself.
    QWidget* parent = layout ? layout : this;
    switch (row.kind) {
      case ControlKind::Container:
        // A container's parent is always the window, and it becomes the parent of the rows that
        // follow it.
        w = layout = new QWidget(this);
        break;
      case ControlKind::Image: {
        auto* image = new ImageControl(row.control, LoadPicture(row.picture), parent);
        image->SetOpacity(row.opacity);
        w = image;
        break;
      }
      case ControlKind::Label:
        // Every label row except Transfer becomes the status label.
        if (row.control == Control::Transfer) {
          // Small and warm like the bars' own captions, against the right end of the bars.
          w = transfer_ =
              MakeLabel(parent, 11, QColor(214, 196, 150), Qt::AlignRight | Qt::AlignVCenter);
        } else {
          w = status_ =
              MakeLabel(parent, 14, QColor(220, 220, 220), Qt::AlignLeft | Qt::AlignVCenter);
        }
        break;
      case ControlKind::Bar:
        w = new BarControl(LoadPicture(row.picture), row.height, parent);
        break;
    }
    w->setGeometry(row.x, row.y, row.width, row.height);
    // Bars start at the full width given in their row.
    if (row.kind == ControlKind::Bar) static_cast<BarControl*>(w)->SetWidth(row.width);
    w->setVisible(row.visible);
    widgets_[Index(row.control)] = w;
  }
  if (!status_ || !transfer_ || !layout) {
    throw std::runtime_error("control table lacks a label or the container");
  }
  // The window takes the container's size, so the container row sets the window's dimensions.
  setFixedSize(layout->size());
  const QIcon icon(kIconResource);
  if (icon.isNull()) throw std::runtime_error("missing window icon");
  setWindowIcon(icon);
  // Tooltip events over the MainForm widget are handled by eventFilter.
  widget(Control::MainForm)->installEventFilter(this);
}

bool LauncherWindow::eventFilter(QObject* watched, QEvent* event) {
  // Every tooltip event on MainForm is consumed. The full status text shows only over the visible
  // status label when its text was cut; otherwise any tooltip is hidden.
  if (event->type() != QEvent::ToolTip || watched != widget(Control::MainForm)) return false;
  const auto* help = static_cast<QHelpEvent*>(event);
  if (status_->isVisible() && status_->geometry().contains(help->pos()) &&
      !status_->toolTip().isEmpty()) {
    QToolTip::showText(help->globalPos(), status_->toolTip(), status_);
  } else {
    QToolTip::hideText();
  }
  return true;
}

void LauncherWindow::SetHandler(std::function<void(Control, MouseEvent, float, float)> handler) {
  // The handler is copied into each image that exists now, which is every image built by the
  // constructor.
  for (QWidget* w : widgets_) {
    if (auto* image = dynamic_cast<ImageControl*>(w)) image->handler = handler;
  }
}

void LauncherWindow::SetContextAction(const std::string& text, std::function<void()> action) {
  contextText_ = text;
  contextAction_ = std::move(action);
  BuildContextMenu();
}

void LauncherWindow::SetRateMenu(const std::string& title,
                                 std::function<std::vector<RateChoice>()> choices,
                                 std::function<void(std::int64_t)> choose) {
  rateTitle_ = title;
  rateChoices_ = std::move(choices);
  chooseRate_ = std::move(choose);
  BuildContextMenu();
}

void LauncherWindow::BuildContextMenu() {
  // Each call replaces the previous menu; the submenu pointer is reset along with it, since the
  // old menu owned it.
  delete contextMenu_;
  contextMenu_ = new QMenu(this);
  if (contextAction_) {
    contextMenu_->addAction(QString::fromStdString(contextText_), contextAction_);
  }
  // The submenu exists only when a choices function is set; its items are filled in at popup time.
  rateMenu_ = rateChoices_ ? contextMenu_->addMenu(QString::fromStdString(rateTitle_)) : nullptr;
  for (QWidget* w : widgets_) {
    if (auto* image = dynamic_cast<ImageControl*>(w)) {
      // Right-button releases on images open this same menu.
      image->contextRequested = [this](QPoint at) { PopupContextMenu(at); };
    }
  }
}

void LauncherWindow::PopupContextMenu(QPoint at) {
  if (rateMenu_) {
    // The cap may have changed since the last time, from the menu or not.
    rateMenu_->clear();
    // Each choice becomes a checkable item that passes its own captured rate to chooseRate_.
    for (const RateChoice& choice : rateChoices_()) {
      QAction* action =
          rateMenu_->addAction(QString::fromStdString(choice.text),
                               [this, rate = choice.bytesPerSecond] { chooseRate_(rate); });
      action->setCheckable(true);
      action->setChecked(choice.checked);
    }
  }
  // popup does not block, and the menu keeps its items until the next popup clears them.
  contextMenu_->popup(at);
}

void LauncherWindow::contextMenuEvent(QContextMenuEvent* event) {
  // Until a setter has built the menu, the event is left to Qt.
  if (!contextMenu_) return;
  event->accept();
  PopupContextMenu(event->globalPos());
}

void LauncherWindow::CenterOnScreen() {
  if (const QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    // The window is centred in the screen's available area, which excludes areas such as the
    // taskbar.
    move(area.center() - rect().center());
  }
}

ImageControl* LauncherWindow::image(Control control) const {
  // Returns null when the control is not an image, so FadeTo on a bar or label does nothing.
  return dynamic_cast<ImageControl*>(widget(control));
}

BarControl* LauncherWindow::bar(Control control) const {
  return dynamic_cast<BarControl*>(widget(control));
}

void LauncherWindow::FadeTo(Control control, float opacity, double seconds) {
  if (ImageControl* i = image(control)) i->FadeTo(opacity, seconds);
}

void LauncherWindow::SetVisible(Control control, bool visible) {
  // Works for every kind of control, unlike FadeTo and SetBarWidth.
  widget(control)->setVisible(visible);
}

void LauncherWindow::SetBarWidth(Control control, float width) {
  if (BarControl* b = bar(control)) b->SetWidth(width);
}

void LauncherWindow::SetTransferText(const std::string& text) {
  SetElidedText(transfer_, QString::fromStdString(text));
}

void LauncherWindow::SetStatusText(const std::string& text) {
  SetElidedText(status_, QString::fromStdString(text));
}

void LauncherWindow::ShowMessage(const std::string& text) {
  // No parent: at start-up the message comes before the window is shown.
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kWindowCaption),
                  QString::fromStdString(text), QMessageBox::Ok);
  // The box runs its own modal loop until dismissed.
  box.exec();
}

void LauncherWindow::Minimize() {
  showMinimized();
}

void LauncherWindow::Close() {
  close();
}

WindowPosition LauncherWindow::Position() const {
  return {x(), y()};
}

void LauncherWindow::MoveTo(WindowPosition position) {
  move(position.left, position.top);
}

}  // namespace kestrune
