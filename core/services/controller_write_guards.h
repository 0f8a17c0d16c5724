#pragma once

// Confirmation texts that requests making a controller write lasting settings must carry in
// their "confirm" field. The controller refuses such a request without the matching text, so
// the application and every controller peer (the simulator included) take them from here.
// Header-only on purpose: peers include it without linking the application's libraries.

namespace core {

// "confirm" of the "save_initial_pose" request.
inline constexpr const char kSaveInitialPoseConfirmation[] = "save_initial_pose";

}  // namespace core
