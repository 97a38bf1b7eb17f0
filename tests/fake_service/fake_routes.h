// Installers of the fake service's endpoint families; FakeService's constructor (and
// reset) calls each once.
#pragma once

namespace vemto::fake {

class FakeService;

void install_catalogue_routes(FakeService& svc);  // GET /v1/models/media
void install_control_routes(FakeService& svc);    // /__fake/... for the standalone program
void install_video_routes(FakeService& svc);      // /v1/videos... (video_routes.cpp)
void install_wallet_routes(FakeService& svc);     // wallet, key test, orders, login, QR
void install_update_routes(FakeService& svc);     // release record and release downloads
void install_image_routes(FakeService& svc);      // /v1/images/... (image_routes.cpp)

}  // namespace vemto::fake
