// The inspector's report on a core's folder: what the core will make of each plugin file there.
#pragma once

/// Looks at every plugin file of the core's folder `folder` (the program's folder, or an
/// installation prefix holding lib/dvrcore/) in the core's load order, loading each the way the
/// core does, and prints the report; returns the exit status (see plugin_inspect.cpp). Unload
/// is called on the plugins that loaded unless `unload` is false.
int ReportFolder(const char* folder, bool unload);
