import React from 'react';
import clsx from 'clsx';

// The page's buttons.
//   variant: primary (filled blue), danger (filled red), warning (filled amber), secondary (filled
//            grey), plain (outlined).
//   size:    md and sm for forms and their dialogs; wide for a form's one main action across its
//            width; tool and toolSm for the denser toolbars of the list and settings screens, and
//            dialog for the settings' dialogs (both with a fainter disabled look).
const BASE = 'inline-flex items-center justify-center rounded-lg text-sm disabled:cursor-not-allowed';

const VARIANTS = {
  primary: 'bg-primary-600 font-medium text-white hover:bg-primary-700',
  danger: 'bg-red-600 font-medium text-white hover:bg-red-700',
  warning: 'bg-amber-700 font-medium text-white',
  secondary: 'bg-gray-100 font-medium hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600',
  plain: 'border border-gray-300 hover:bg-gray-50 dark:border-dark-600 dark:hover:bg-dark-700',
};

const SIZES = {
  md: 'gap-2 px-4 py-2 disabled:opacity-60',
  sm: 'gap-2 px-3 py-1.5 disabled:opacity-60',
  wide: 'w-full gap-2 px-4 py-2.5 disabled:opacity-60',
  tool: 'gap-1.5 px-3 py-2 disabled:opacity-50',
  toolSm: 'gap-1.5 px-3 py-1.5 disabled:opacity-60',
  dialog: 'gap-1.5 px-4 py-2 disabled:opacity-50',
};

// The class of a button of that look (plain buttons are small unless a size is given).
export function buttonClass({ variant = 'primary', size, className } = {}) {
  return clsx(BASE, VARIANTS[variant], SIZES[size ?? (variant === 'plain' ? 'sm' : 'md')], className);
}

const Button = React.forwardRef(function Button({ variant, size, className, type = 'button', ...props }, ref) {
  return <button ref={ref} type={type} className={buttonClass({ variant, size, className })} {...props} />;
});

export default Button;
