// Sets the theme before the first paint: the stored choice, else the system's preference.
(function () {
  try {
    var t = localStorage.getItem('tav-theme');
    if (t !== 'light' && t !== 'dark') {
      t = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }
    document.documentElement.setAttribute('data-theme', t);
  } catch (e) {
    // Without storage the page keeps the light palette.
  }
})();
