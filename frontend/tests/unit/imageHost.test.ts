import { describe, expect, it, vi } from "vitest";
import { cardDisplay } from "../../src/chat/invitePreview";
import { imageSource, isDrawableImage } from "../../src/ui/imageAddress";
import { webImage } from "../../src/social/bits";
import { textureUrl } from "../../src/skins/wardrobe";

// The page as the program's window shows it.
vi.mock("../../src/platform/platform", async (original) => ({
  ...(await original<typeof import("../../src/platform/platform")>()),
  servedByProgram: () => true,
}));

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

describe("image sources", () => {
  // The page loads no remote image itself: the program fetches each one and
  // refuses host names that lead to this machine or its networks.
  it.each([
    ["an https image", "https://cdn.tolvan.app/a.png?w=64#x", "tolvan-image://cdn.tolvan.app/a.png?w=64#x"],
    ["with a port", "https://media.example.org:8443/g.gif", "tolvan-image://media.example.org:8443/g.gif"],
    ["upper-case scheme", "HTTPS://cdn.tolvan.app/a.png", "tolvan-image://cdn.tolvan.app/a.png"],
    ["plain http", "http://cdn.tolvan.app/a.png", null],
    ["a loopback literal", "https://127.0.0.1/a.png", null],
    ["localhost", "https://localhost/a.png", null],
    ["data", "data:image/png;base64,AAAA", null],
    ["not a string", 42, null],
  ])("%s", (_name, address, source) => {
    expect(imageSource(address)).toBe(source);
  });

  it("a browser showing the page in development loads them itself", () => {
    expect(imageSource("https://cdn.tolvan.app/a.png", false)).toBe("https://cdn.tolvan.app/a.png");
    expect(imageSource("https://192.168.1.1/a.png", false)).toBeNull();
  });

  it("avatars, invitation icons and skin textures go through the program", () => {
    expect(webImage("https://cdn.tolvan.app/me.png")).toBe("tolvan-image://cdn.tolvan.app/me.png");
    expect(textureUrl("https://cdn.tolvan.app/skins/a.png")).toBe("tolvan-image://cdn.tolvan.app/skins/a.png");
    expect(cardDisplay({ display: { icon: "https://cdn.tolvan.app/i.png" } }).icon).toBe(
      "tolvan-image://cdn.tolvan.app/i.png",
    );
    expect(cardDisplay({ display: { icon: "https://10.0.0.2/i.png" } }).icon).toBeNull();
  });
});
