// Fills in the system's title and the release text. Both are text: a title
// that holds markup shows the markup's characters, it never becomes part of
// this page, which may call the client's commands.
(async () => {
  const invoke = (command) => window.quovanta.invoke(command, {});
  const title = document.getElementById('system-text');
  if (title) title.textContent = await invoke('get_system_text');
  const version = document.getElementById('version');
  if (version) {
    const text = await invoke('get_version');
    if (text) {
      version.textContent = text;
    } else {
      version.textContent = 'Version ' + await invoke('plugin:app|version');
    }
  }
})();
