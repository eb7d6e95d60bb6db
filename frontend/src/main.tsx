import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./styles/tokens.css";
import "./styles/global.css";
import { App } from "./app/App";
import { queryClient } from "./model/queryClient";
import { readAppSettings } from "./model/settings";
import { KEYS, SETTINGS_CHANGED_EVENT } from "./model/keys";
import { installDragRegions } from "./platform/drag";
import { installWindowRest } from "./platform/windowRest";
import { installFocusKeeper } from "./ui/focusKeeper";
import { configureSocialCore } from "./app/socialCore";
import { subscribeInstallEvents } from "./games/installStore";
import { installPageErrorHandlers } from "./app/pageErrors";

function applyTheme() {
  const light = readAppSettings().theme === "light";
  document.documentElement.classList.toggle("light", light);
  document.documentElement.classList.toggle("dark", !light);
}
applyTheme();
window.addEventListener(SETTINGS_CHANGED_EVENT, (e) => {
  if ((e as CustomEvent<string>).detail === KEYS.app) applyTheme();
});

installPageErrorHandlers();

document.addEventListener("contextmenu", (e) => e.preventDefault());
installDragRegions();
installWindowRest();
installFocusKeeper();

const rootEl = document.getElementById("root");
if (!rootEl) throw new Error("#root not found");

configureSocialCore();
subscribeInstallEvents();

createRoot(rootEl).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);
