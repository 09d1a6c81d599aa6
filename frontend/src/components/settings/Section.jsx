import React from 'react';

// A titled group of settings inside a tab.
export default function Section({ title, children }) {
  return (
    <div className="space-y-3">
      <h2 className="text-sm font-semibold text-gray-700 dark:text-dark-100">{title}</h2>
      {children}
    </div>
  );
}
