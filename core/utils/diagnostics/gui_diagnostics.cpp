#include "core/utils/diagnostics/gui_diagnostics.h"

namespace core {

std::shared_ptr<GuiDiagnostics>& GuiDiagnostics::slot() {
  // Everything runs on the UI event loop; the slot needs no lock.
  static std::shared_ptr<GuiDiagnostics> current;
  return current;
}

}  // namespace core
