import React from 'react';

// A region whose new content screen readers announce: politely (role status) or, when `urgent`,
// at once (role alert). Screen readers reliably announce what is added to a region that was already
// in the page, not always a region that arrives filled: callers render it always and put their
// content into it.
export default function LiveRegion({ urgent = false, children, ...props }) {
  return (
    <div role={urgent ? 'alert' : 'status'} aria-live={urgent ? 'assertive' : 'polite'} {...props}>
      {children}
    </div>
  );
}
