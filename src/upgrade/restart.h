// Container restart after content replacement or rollback: the methods
// Launcher::restartServer and Launcher::doRestart (launcher.h).
#pragma once

namespace upgrade {

// Grace time a container gets to stop before the engine kills it.
inline constexpr int kRestartGraceSeconds = 30;

}  // namespace upgrade
