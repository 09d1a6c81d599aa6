// A screen's title with the line under it.
export default function ScreenHeading({ title, subtitle }) {
  return (
    <div>
      <h1 className="text-2xl font-semibold">{title}</h1>
      <p className="mt-1 text-sm text-gray-500 dark:text-dark-300">{subtitle}</p>
    </div>
  );
}
