// Runs at the start of every document of a browser tab: links, forms and
// window.open calls that would open a new window load in the tab itself.
(function () {
  'use strict';
  function opensNewWindow(target) {
    if (target == null) return false;
    var t = String(target).toLowerCase();
    return t === '_blank' || t === '_new';
  }
  document.addEventListener('click', function (event) {
    var node = event.target;
    while (node && node.nodeType === 1) {
      if (node.tagName && node.tagName.toLowerCase() === 'a' && node.hasAttribute('target')) {
        if (opensNewWindow(node.getAttribute('target'))) {
          event.preventDefault();
          event.stopPropagation();
          window.location.href = node.href;
        }
        return;
      }
      node = node.parentNode;
    }
  }, true);
  document.addEventListener('submit', function (event) {
    var form = event.target;
    if (form && form.getAttribute && opensNewWindow(form.getAttribute('target'))) form.setAttribute('target', '_self');
  }, true);
  var originalOpen = window.open;
  window.open = function (url, target, features) {
    if (url != null && url !== '' && (target === undefined || target === '_blank' || target === '_new')) {
      window.location.href = String(url);
      return null;
    }
    return originalOpen.apply(window, arguments);
  };
})();
