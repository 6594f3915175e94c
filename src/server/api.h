// The JSON API's handler groups. Each group registers its routes into the
// route table through handle (App::Handler calls every group once, before
// the 501 answers of later subsystems, which skip patterns already taken).
// Handlers keep a reference to the App, which outlives the table.
#pragma once

#include <functional>
#include <string>

#include "http/request.h"

namespace pelorin::server {

class App;

using Handle = std::function<void(const std::string& pattern, http::Handler handler)>;

void folderRoutes(App& a, const Handle& handle);   // folders (folderapi.cpp)
void configRoutes(App& a, const Handle& handle);   // state and configuration (configapi.cpp)
void rollRoutes(App& a, const Handle& handle);     // rolls (rollapi.cpp)
void frameRoutes(App& a, const Handle& handle);    // frames (frameapi.cpp)
void importRoutes(App& a, const Handle& handle);   // import and upload (importapi.cpp)
void pictureRoutes(App& a, const Handle& handle);  // pictures and export (pictureapi.cpp)
void dustRoutes(App& a, const Handle& handle);     // dust masks (dustapi.cpp)
void contactRoutes(App& a, const Handle& handle);  // contact sheets (contact.cpp)
void watchRoutes(App& a, const Handle& handle);    // watch folder (watch.cpp)
void styleRoutes(App& a, const Handle& handle);    // learned styles (styles.cpp)
void remoteRoutes(App& a, const Handle& handle);   // phone remote QR code (remote.cpp)
void backupRoutes(App& a, const Handle& handle);   // backup runs and tests (backupapi.cpp)
void updateRoutes(App& a, const Handle& handle);   // self-update and quitting (updateapi.cpp)
void cameraRoutes(App& a, const Handle& handle);   // camera, live view and capture (cameraapi.cpp)
void scannerRoutes(App& a, const Handle& handle);  // the scanner session (scannerapi.cpp)
void saneServerRoutes(App& a, const Handle& handle);  // SANE daemon discovery (scannerapi.cpp)
void lensRoutes(App& a, const Handle& handle);     // lens database and lenses (lensapi.cpp)
void archiveRoutes(App& a, const Handle& handle);  // archives, import, storage, trash (archive.cpp)
void offlineRoutes(App& a, const Handle& handle);  // offline rolls, bring-back, views (offline.cpp)
void compressRoutes(App& a, const Handle& handle); // compress and expand (compress.cpp)
void integrityRoutes(App& a, const Handle& handle); // integrity check and report (integrity.cpp)

}  // namespace pelorin::server
