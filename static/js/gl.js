// Being written in this change; nothing here yet.
export {};
