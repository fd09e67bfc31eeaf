// The media case's cameras: serves a pre-encoded H.264 clip (Matroska) over
// RTSP at rtsp://127.0.0.1:<port>/cam, at its own rate, until SIGTERM or
// SIGINT. No encoder runs. Each client gets a stream of its own from the
// clip's start: a shared one fails some of many clients that set up at once.
//   vzbench_rtsp_server <port> <clip.mkv>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

GMainLoop* loop = nullptr;

gboolean Quit(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vzbench_rtsp_server <port> <clip.mkv>\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, argv[1]);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string launch = std::string("( filesrc location=\"") + argv[2] +
                             "\" ! matroskademux ! h264parse ! rtph264pay "
                             "name=pay0 pt=96 config-interval=-1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "vzbench_rtsp_server: cannot listen on port %s\n",
                 argv[1]);
    return 1;
  }
  g_unix_signal_add(SIGTERM, Quit, nullptr);
  g_unix_signal_add(SIGINT, Quit, nullptr);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
