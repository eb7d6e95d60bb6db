import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import { fake } from "../fake-bridge";
import { withBridge, withoutBridge } from "./setup";
import { act, render } from "./render";
import {
  KeyringNotice,
  TEXT_KEY_FILE,
  TEXT_KEYRING_LOCKED,
  TEXT_KEYRING_NEW,
  TEXT_KEYRING_UNANSWERED,
  TEXT_KEYRING_UNSAVED,
  TEXT_KEYRING_UNSAVED_UNANSWERED,
} from "../../src/auth/KeyringNotice";

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

beforeEach(() => withBridge());
afterEach(() => withoutBridge());

describe("locked keyring notice", () => {
  it("shows while the saved session waits for the keyring, and goes once it is unlocked", async () => {
    fake().handlers.auth_keyring_state = () => ({ locked: true });
    const view = render(createElement(KeyringNotice));
    await settle();
    expect(view.container.querySelector('[role="status"]')?.textContent).toBe(TEXT_KEYRING_LOCKED);
    await act(async () => fake().emit("auth-keyring-locked", { locked: false }));
    expect(view.container.querySelector('[role="status"]')).toBeNull();
    view.unmount();
  });

  it("appears when the keyring is found locked after the page loaded", async () => {
    const view = render(createElement(KeyringNotice));
    await settle();
    expect(view.container.textContent).toBe("");
    await act(async () => fake().emit("auth-keyring-locked", { locked: true }));
    expect(view.container.textContent).toBe(TEXT_KEYRING_LOCKED);
    view.unmount();
  });

  it("says the keyring does not answer, and then that it is locked once it answers so", async () => {
    fake().handlers.auth_keyring_state = () => ({ locked: true, unanswered: true });
    const view = render(createElement(KeyringNotice));
    await settle();
    expect(view.container.querySelector('[role="status"]')?.textContent).toBe(TEXT_KEYRING_UNANSWERED);
    await act(async () => fake().emit("auth-keyring-locked", { locked: true, unanswered: false }));
    expect(view.container.textContent).toBe(TEXT_KEYRING_LOCKED);
    await act(async () => fake().emit("auth-keyring-locked", { locked: false, unanswered: false }));
    expect(view.container.querySelector('[role="status"]')).toBeNull();
    view.unmount();
  });

  it("signed in, speaks only of a new session that waits for the keyring to be saved", async () => {
    fake().handlers.auth_keyring_state = () => ({ locked: true, unanswered: false, unsaved: false });
    const view = render(createElement(KeyringNotice, { signedIn: true }));
    await settle();
    expect(view.container.textContent).toBe("");
    await act(async () => fake().emit("auth-keyring-locked", { locked: true, unanswered: false, unsaved: true }));
    expect(view.container.querySelector('[role="status"]')?.textContent).toBe(TEXT_KEYRING_UNSAVED);
    await act(async () => fake().emit("auth-keyring-locked", { locked: true, unanswered: true, unsaved: true }));
    expect(view.container.textContent).toBe(TEXT_KEYRING_UNSAVED_UNANSWERED);
    await act(async () => fake().emit("auth-keyring-locked", { locked: false, unanswered: false, unsaved: false }));
    expect(view.container.querySelector('[role="status"]')).toBeNull();
    view.unmount();
  });

  it("at a first start whose keyring is not made yet, says the connection will go there", async () => {
    fake().handlers.auth_keyring_state = () => ({ locked: true, unanswered: true, new_key: true });
    const view = render(createElement(KeyringNotice));
    await settle();
    expect(view.container.querySelector('[role="status"]')?.textContent).toBe(TEXT_KEYRING_NEW);
    await act(async () => fake().emit("auth-keyring-locked", { locked: false, new_key: false, key_file: false }));
    expect(view.container.querySelector('[role="status"]')).toBeNull();
    view.unmount();
  });

  it("tells, signed in or not, while the connection's key is kept in a file", async () => {
    for (const signedIn of [false, true]) {
      fake().handlers.auth_keyring_state = () => ({ locked: false, key_file: true });
      const view = render(createElement(KeyringNotice, { signedIn }));
      await settle();
      expect(view.container.querySelector('[role="status"]')?.textContent).toBe(TEXT_KEY_FILE);
      // The keyring took the key: the notice goes.
      await act(async () => fake().emit("auth-keyring-locked", { locked: false, key_file: false }));
      expect(view.container.querySelector('[role="status"]')).toBeNull();
      view.unmount();
    }
  });
});
