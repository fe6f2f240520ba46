// The process-wide objects of the program, built before main in this order:
// the log first (a log that cannot be opened ends the program), then the context.
#include "appContext.h"
#include "klog.h"

KLog g_mklog(KLog::kDefaultPath, KLog::kInfo, KLog::OnOpenFailure::Exit);
CAppContext g_AppContext;
