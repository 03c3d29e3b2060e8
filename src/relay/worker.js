// 中继 Worker：在手机和桌面之间转发请求。
// Relay Worker: carries requests between a phone and the desktop.
export default {
  async fetch() {
    return new Response("relay worker not built yet", { status: 503 });
  },
};
