import { describe, expect, it } from "vitest";
import { isDrawableImage } from "../../src/chat/text";

describe("image addresses", () => {
  it.each([
    ["public host", "https://cdn.tolvan.app/a.png", true],
    ["public IPv4", "https://93.184.216.34/a.png", true],
    ["public IPv6", "https://[2001:db8::1]/a.png", true],
    ["172.32 is public", "https://172.32.0.1/a.png", true],
    ["localhost", "https://localhost/a.png", false],
    ["localhost with port and dot", "https://LOCALHOST.:8443/a.png", false],
    ["sub of localhost", "https://x.localhost/a.png", false],
    ["loopback", "https://127.0.0.1:4443/a.png", false],
    ["loopback short form", "https://127.1/a.png", false],
    ["loopback in hex", "https://0x7f.0.0.1/a.png", false],
    ["loopback as one number", "https://2130706433/a.png", false],
    ["unspecified", "http://0.0.0.0/a.png", false],
    ["private 10", "https://10.1.2.3/a.png", false],
    ["private 172.16", "https://172.16.5.4/a.png", false],
    ["private 172.31", "https://172.31.255.255/a.png", false],
    ["private 192.168", "https://192.168.1.1/a.png", false],
    ["link-local", "https://169.254.169.254/a.png", false],
    ["IPv6 loopback", "https://[::1]/a.png", false],
    ["IPv6 unspecified", "https://[::]/a.png", false],
    ["IPv6 unique local", "https://[fd12:3456::1]/a.png", false],
    ["IPv6 link-local", "https://[fe80::1]/a.png", false],
    ["IPv4-mapped loopback", "https://[::ffff:127.0.0.1]/a.png", false],
    ["IPv4-mapped private", "https://[::ffff:192.168.0.1]/a.png", false],
    ["not http", "javascript:alert(1)", false],
    ["file", "file:///etc/passwd", false],
  ])("%s", (_name, address, drawable) => {
    expect(isDrawableImage(address)).toBe(drawable);
  });
});
