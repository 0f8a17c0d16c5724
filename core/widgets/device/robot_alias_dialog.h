#pragma once

// The dialogs of the rename flow: the name of an arm, and the choice of one of a controller's
// addresses for an action.
//
//   const std::optional<QString> name = co_await showRobotAliasDialog(page, initial, shown, serial);

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

// Longest name, in UTF-16 code units.
inline constexpr int kRobotAliasMaxLength = 24;

// "机械臂命名" for `serial`: the field starts with `initialName` and has the focus. Answers the
// trimmed text ("保存", or Enter in the field), "" ("恢复默认", offered only when the initial name
// is not blank), or nothing ("取消", the barrier, Escape). Keys: "discovery.name.dialog" (frame),
// "discovery.name-input", "discovery.name.counter", "discovery.name.current",
// "discovery.name.cancel", "discovery.name.reset", "discovery.name.save".
QCoro::Task<std::optional<QString>> showRobotAliasDialog(QWidget* context, QString initialName,
                                                         QString currentDisplayName, QString serial);

// One of `addresses`: none without any, the only one at once, else the one the user picks in a
// dialog titled `title` that shows `message` and one button per address ("discovery.address." +
// its index); "取消" ("discovery.address.cancel") or the barrier gives nothing. Frame key
// "discovery.address.dialog".
QCoro::Task<std::optional<QString>> chooseAddressForAction(QWidget* context, QStringList addresses, QString message,
                                                           QString title);
