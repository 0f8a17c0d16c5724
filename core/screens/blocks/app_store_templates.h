#pragma once

// The program gallery's built-in templates and what its cards and search read of them: the three
// local programs by "本地精选", the step preview of a card, and the search over name, author and
// description. Pure functions of the model.

#include "core/models/block_program.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace core {

// "抓取演示", "直线探点" and "快速归位", in this order, created and updated at `now`; their block
// ids are "1" to "6".
std::vector<Program> _buildLocalApps(const ProgramTime& now);

// The labels of a card's step chips: each block's display name in order, a label equal to the one
// before skipped, at most four.
QStringList _stepPreviewLabels(const Program& program);

// The programs of `apps` (in their order) whose name, author or description contains `query`,
// both trimmed and in lower case; all of them for a blank query.
std::vector<Program> filterLocalApps(const std::vector<Program>& apps, const QString& query);

}  // namespace core
