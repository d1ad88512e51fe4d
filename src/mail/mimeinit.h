// GMime set up once for the whole process, whichever thread comes first: the mail sender
// builds MIME, the mail gateway reads it.
#pragma once

namespace kv::mail {

void InitGMime();

}  // namespace kv::mail
