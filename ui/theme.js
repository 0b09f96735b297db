// Sets the theme before the first paint: the stored choice, else the system's preference; and
// follows a change at once, made in another window (the storage is shared by all of them) or by
// the system.
(function () {
  var root = document.documentElement;
  var system = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function apply() {
    var t;
    try {
      t = localStorage.getItem('tav-theme');
    } catch (e) {
      return; // without storage the page keeps the light palette
    }
    if (t !== 'light' && t !== 'dark') t = system && system.matches ? 'dark' : 'light';
    if (root.getAttribute('data-theme') !== t) root.setAttribute('data-theme', t);
  }
  apply();
  window.addEventListener('storage', function (e) {
    if (e.key === 'tav-theme' || e.key === null) apply();
  });
  if (system && system.addEventListener) system.addEventListener('change', apply);
})();
