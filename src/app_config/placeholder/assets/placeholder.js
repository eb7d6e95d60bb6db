// The page embedded in builds made without the front end (the sanitizer
// builds): shows the program's version through the bridge, then the window.
const bridge = window.__TOLVAN__;
const target = document.getElementById("version");

if (!bridge) {
  target.textContent = "hors du launcher";
} else {
  bridge
    .invoke("launcher_version", {})
    .then((version) => {
      target.textContent = String(version);
    })
    .catch((error) => {
      target.textContent = "erreur : " + JSON.stringify(error);
    })
    .finally(() => bridge.invoke("plugin:window|show", { label: "main" }).catch(() => {}));
}
