#pragma once

// How writing an output file ended. After a failed write or close, a regular
// file has been removed so that no incomplete output is left behind.
enum class WriteResult { written, openFailed, writeFailed };
