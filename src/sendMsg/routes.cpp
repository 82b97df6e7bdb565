#include "sendMsg/routes.hpp"

#include "chat/chat_handlers.hpp"
#include "mail/handler_mail.hpp"

namespace startup {

void registerRoutes(server::Router& router) {
  router.add("/wx", chat::handler);
  router.add("/wxjqr", chat::handlerWxjqr);
  router.add("/dingding", chat::handlerDingding);
  router.add("/feishu", chat::handlerFeishu);
  router.add("/mail", mail::handlerMail);
}

}  // namespace startup
